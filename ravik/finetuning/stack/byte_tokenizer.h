#pragma once
// A byte-level tokenizer: ids 0-255 are the bytes of the UTF-8 text, the special tokens follow
// in the order they are listed. Encoding adds no special tokens; padding goes on the right.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ravik/finetuning/stack_interface.h"

namespace ravik::finetuning::stack {

class ByteTokenizer : public Tokenizer {
 public:
  static constexpr const char* kFileName = "tokenizer.txt";
  static constexpr const char* kEndOfSequence = "</s>";

  // One special token, "</s>", as end of sequence; no padding token.
  ByteTokenizer();
  // The tokenizer saved in `folder` (std::runtime_error when it has none or it is malformed).
  static std::shared_ptr<ByteTokenizer> load(const std::string& folder);
  void save(const std::string& folder) const;

  std::optional<std::string> pad_token() const override { return pad_token_; }
  // Only a special token of this tokenizer, or none, can be the padding token.
  void set_pad_token(const std::optional<std::string>& token) override;
  std::optional<std::string> eos_token() const override { return eos_token_; }
  Encoding encode(const std::vector<std::string>& texts, const EncodeOptions& options) const override;

  std::int64_t vocab_size() const;

 private:
  ByteTokenizer(std::vector<std::string> special_tokens, std::optional<std::string> eos_token,
                std::optional<std::string> pad_token);
  std::int64_t special_id(const std::string& token) const;

  std::vector<std::string> special_tokens_;
  std::optional<std::string> eos_token_;
  std::optional<std::string> pad_token_;
};

}  // namespace ravik::finetuning::stack
