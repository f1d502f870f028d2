/*
 * Turns texts into rows of byte values, pads them into one rectangular matrix with a matching
 * attention mask, and keeps the special tokens in a small text file. A special token has no stored
 * id: its id follows from its place in the list, so the order of the "special" lines must survive
 * a save and a load. The default constructor and load both end in the private constructor, which
 * checks the tokens and roles before an object exists. Encoding looks up the padding id through
 * the same list.
 */
#include "ravik/finetuning/stack/byte_tokenizer.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace ravik::finetuning::stack {
namespace {

constexpr std::int64_t kByteCount = 256;

// The file separates role and token by a blank, so a token with a space in it would read back as
// extra fields and be refused by load.
bool is_plain_token(const std::string& token) {
  return !token.empty() &&
         std::none_of(token.begin(), token.end(), [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; });
}

}  // namespace

ByteTokenizer::ByteTokenizer() : ByteTokenizer({kEndOfSequence}, kEndOfSequence, std::nullopt) {}

ByteTokenizer::ByteTokenizer(std::vector<std::string> special_tokens, std::optional<std::string> eos_token,
                             std::optional<std::string> pad_token)
    : special_tokens_(std::move(special_tokens)), eos_token_(std::move(eos_token)), pad_token_(std::move(pad_token)) {
  for (const auto& token : special_tokens_) {
    if (!is_plain_token(token)) throw std::runtime_error("A special token must be non-empty text without blanks");
  }
  // The ids are dropped; special_id is called for its exception when a role names a token that is
  // not in the list.
  for (const auto& role : {eos_token_, pad_token_}) {
    if (role) special_id(*role);
  }
}

// The file holds one "<role> <token>" line per entry: "special" lines list the special tokens
// in id order, "eos" and "pad" name the roles.
std::shared_ptr<ByteTokenizer> ByteTokenizer::load(const std::string& folder) {
  const auto path = (std::filesystem::path(folder) / kFileName).string();
  std::ifstream in(path);
  if (!in) throw std::runtime_error("No tokenizer in " + folder + " (" + kFileName + " missing)");
  std::vector<std::string> special_tokens;
  std::optional<std::string> eos_token;
  std::optional<std::string> pad_token;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string role, token, extra;
    // Exactly two fields pass: "eos" alone fails the first test, "pad a b" the second.
    if (!(fields >> role >> token) || (fields >> extra)) throw std::runtime_error("Malformed line in " + path + ": " + line);
    if (role == "special") {
      special_tokens.push_back(token);
    } else if (role == "eos") {
      eos_token = token;
    } else if (role == "pad") {
      pad_token = token;
    } else {
      throw std::runtime_error("Unknown entry in " + path + ": " + role);
    }
  }
  // Roles are checked only here, after the whole file is read, so an "eos" line may stand before
  // the "special" line it refers to. The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<ByteTokenizer>(new ByteTokenizer(special_tokens, eos_token, pad_token));
}

void ByteTokenizer::save(const std::string& folder) const {
  const auto path = (std::filesystem::path(folder) / kFileName).string();
  std::ofstream out(path, std::ios::trunc);
  for (const auto& token : special_tokens_) out << "special " << token << '\n';
  if (eos_token_) out << "eos " << *eos_token_ << '\n';
  if (pad_token_) out << "pad " << *pad_token_ << '\n';
  // Closing flushes the buffer, so the test below also catches a write that fails late, as well as
  // a file that never opened.
  out.close();
  if (!out) throw std::runtime_error("Could not write " + path);
}

void ByteTokenizer::set_pad_token(const std::optional<std::string>& token) {
  // Checked before the assignment, so a refused token leaves the former one in place.
  if (token) special_id(*token);
  pad_token_ = token;
}

std::int64_t ByteTokenizer::special_id(const std::string& token) const {
  const auto found = std::find(special_tokens_.begin(), special_tokens_.end(), token);
  if (found == special_tokens_.end()) throw std::invalid_argument("Not a special token of this tokenizer: " + token);
  // The second listed token gets 256 + 1 = 257; for a token listed twice the first place counts.
  return kByteCount + (found - special_tokens_.begin());
}

std::int64_t ByteTokenizer::vocab_size() const {
  return kByteCount + static_cast<std::int64_t>(special_tokens_.size());
}

Encoding ByteTokenizer::encode(const std::vector<std::string>& texts, const EncodeOptions& options) const {
  std::vector<std::vector<std::int64_t>> ids;
  std::size_t longest = 0;
  for (const auto& text : texts) {
    std::vector<std::int64_t> row(text.begin(), text.end());
    // Where char is signed, byte 0xE9 arrives as -23 and the mask restores 233.
    for (auto& id : row) id &= 0xFF;  // bytes, whatever the signedness of char
    // The limit counts bytes, so a cut can fall inside a multi-byte character.
    if (options.truncation && options.max_length && row.size() > *options.max_length) row.resize(*options.max_length);
    longest = std::max(longest, row.size());
    ids.push_back(std::move(row));
  }
  if (options.padding && !pad_token_) {
    throw std::invalid_argument("The tokenizer has no padding token: set one before asking for padding");
  }
  const bool ragged = std::any_of(ids.begin(), ids.end(), [&](const auto& row) { return row.size() != longest; });
  if (ragged && !options.padding) throw std::invalid_argument("Texts of different lengths need padding to form one matrix");

  TokenMatrix input_ids{ids.size(), longest, {}};
  TokenMatrix attention_mask{ids.size(), longest, {}};
  // The 0 is never written: without a padding token the checks above let only rows of equal length
  // through.
  const std::int64_t pad_id = pad_token_ ? special_id(*pad_token_) : 0;
  for (const auto& row : ids) {
    for (std::size_t column = 0; column < longest; ++column) {
      // Rows of 3 and 1 bytes give the mask 1 1 1 and 1 0 0, stored row after row.
      const bool real = column < row.size();
      input_ids.values.push_back(real ? row[column] : pad_id);
      attention_mask.values.push_back(real ? 1 : 0);
    }
  }
  return {{"input_ids", std::move(input_ids)}, {"attention_mask", std::move(attention_mask)}};
}

}  // namespace ravik::finetuning::stack
