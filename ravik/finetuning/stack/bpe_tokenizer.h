#pragma once
// The tokenizer of a published checkpoint, read from its tokenizer.json (byte-level BPE) and
// tokenizer_config.json. Free of torch so that it can be checked on its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravik/finetuning/stack_interface.h"

namespace ravik::finetuning::stack {

class BpeTokenizer : public Tokenizer {
 public:
  // The tokenizer of the checkpoint in `folder`; std::runtime_error naming the file and the
  // cause when it is missing, malformed or of a kind this stack does not read.
  static std::shared_ptr<BpeTokenizer> load(const std::string& folder);
  // Writes the files `load` reads, so that a saved model or adapter folder loads again.
  void save(const std::string& folder) const;

  // Ids of `text` taken byte for byte: added and special tokens written in the text are
  // recognised, no beginning or end of sequence token is added. Text that is not UTF-8 is
  // refused with std::runtime_error.
  std::vector<std::int64_t> encode_ids(std::string_view text) const;
  // The text of `ids`, added tokens as they are written; bytes that end inside a character
  // become U+FFFD. An id the tokenizer does not have raises std::runtime_error.
  std::string decode(const std::vector<std::int64_t>& ids) const;
  std::optional<std::int64_t> token_id(const std::string& token) const;
  // One more than the largest id the tokenizer can produce.
  std::int64_t vocab_size() const;

  std::optional<std::string> pad_token() const override;
  void set_pad_token(const std::optional<std::string>& token) override;
  std::optional<std::string> eos_token() const override;
  Encoding encode(const std::vector<std::string>& texts, const EncodeOptions& options) const override;

  ~BpeTokenizer() override;

 private:
  struct State;
  explicit BpeTokenizer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ravik::finetuning::stack
