/*
 * Turns text into token ids and back for byte-level BPE vocabularies. load reads tokenizer.json
 * and tokenizer_config.json into one TokenizerData and refuses a range of settings that would
 * change the ids but are not implemented. Encoding cuts the text at added tokens, sends the
 * stretches between them through append_segment, which normalises and splits, and each piece
 * through append_word, which merges bytes; decoding maps ids back to bytes. After loading only the
 * padding token can change, through set_pad_token, and save writes it out beside the unchanged
 * tokenizer text.
 */
#include "ravik/finetuning/stack/bpe_tokenizer.h"

// Must stand before the include, which fails without it. Width 8 makes the plain pcre2_ names work
// on bytes, so match offsets are byte offsets into the UTF-8 text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <queue>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "ravik/finetuning/stack/file_output.h"
#include "ravik/finetuning/stack/model_json.h"

namespace ravik::finetuning::stack {
namespace {

using Json = nlohmann::json;
// tokenizer_config.json is written back, so its key order is kept.
using OrderedJson = nlohmann::ordered_json;

constexpr const char* kTokenizerFile = "tokenizer.json";
constexpr const char* kConfigFile = "tokenizer_config.json";

// The split a ByteLevel step makes when asked to use its own expression.
constexpr const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Byte-level vocabularies spell every byte as a printable code point: printable Latin-1 bytes
// stand for themselves, the others take the code points from U+0100 on, in byte order.
std::array<char32_t, 256> byte_code_points() {
  std::array<char32_t, 256> code_points{};
  // Counts up only when a byte is not printable. Bytes 0x00 to 0x20 are the first 33 of these, so
  // the space, 0x20, becomes U+0120; 0x7F follows as U+0121.
  char32_t next_spare = 256;
  for (unsigned byte = 0; byte < 256; ++byte) {
    // 0xAD, the soft hyphen, falls between the last two ranges and so takes a spare code point,
    // although it is a Latin-1 character.
    const bool printable = (byte >= '!' && byte <= '~') || (byte >= 0xA1 && byte <= 0xAC) || (byte >= 0xAE);
    code_points[byte] = printable ? byte : next_spare++;
  }
  return code_points;
}

std::string utf8_of(char32_t code_point) {
  std::string out;
  icu::UnicodeString(static_cast<UChar32>(code_point)).toUTF8String(out);
  return out;
}

// Byte offset of the first ill-formed sequence, or nullopt for valid UTF-8.
std::optional<std::size_t> invalid_utf8_offset(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  // U8_NEXT moves index past the sequence it reads and gives a negative code point for a malformed
  // one, which is why the start is saved first. For the bytes 'a', 0xFF the answer is 1.
  for (std::int64_t index = 0; index < length;) {
    const auto start = index;
    UChar32 code_point;
    U8_NEXT(bytes, index, length, code_point);
    if (code_point < 0) return static_cast<std::size_t>(start);
  }
  return std::nullopt;
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are, which save relies on to write the tokenizer file back
  // unchanged. An empty file gives an empty string, and the JSON parser then rejects it.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + path.string());
  std::ostringstream contents;
  contents << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read " + path.string());
  return contents.str();
}

// Reads the values of one JSON file, each failure naming the file and the place in it.
class FileReader {
 public:
  explicit FileReader(std::string path) : path_(std::move(path)) {}

  // Being noreturn, it can end a branch or a function that must return a value, as in parse and
  // role_token.
  [[noreturn]] void fail(const std::string& cause) const { throw std::runtime_error(path_ + ": " + cause); }

  // J is the plain or the key-ordered JSON type. Only the JSON library's own exceptions are
  // reworded here; others pass through as they are.
  template <class J>
  J parse(const std::string& text) const {
    try {
      return parse_model_json<J>(text, path_);
    } catch (const nlohmann::json::exception& error) {
      fail(std::string("not valid JSON (") + error.what() + ")");
    }
  }

  // Returns a reference into `object`, so the parsed document must outlive what is read from it. A
  // null value counts as present here, unlike in optional_member.
  template <class J>
  const J& member(const J& object, const std::string& key, const std::string& where) const {
    if (!object.is_object()) fail(where + " must be an object");
    const auto found = object.find(key);
    if (found == object.end()) fail(where + " has no \"" + key + "\"");
    return *found;
  }
  // An explicit null is treated like a missing key, so callers have a single "not set" case. The
  // pointer refers into `object`.
  template <class J>
  const J* optional_member(const J& object, const std::string& key, const std::string& where) const {
    if (!object.is_object()) fail(where + " must be an object");
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
  }
  template <class J>
  const std::string& text(const J& value, const std::string& where) const {
    if (!value.is_string()) fail(where + " must be a string");
    return value.template get_ref<const std::string&>();
  }
  // The fallback covers a missing or null value only; a value of another type, such as 0 or
  // "false", is an error and is not converted.
  template <class J>
  bool flag(const J& object, const std::string& key, bool fallback, const std::string& where) const {
    const auto* value = optional_member(object, key, where);
    if (!value) return fallback;
    if (!value->is_boolean()) fail(where + "." + key + " must be true or false");
    return value->template get<bool>();
  }
  // `where` is asked for only when the value is wrong, as vocabularies hold many ids.
  std::int64_t token_id(const Json& value, const std::function<std::string()>& where) const {
    // Ids are kept as 64-bit numbers but merged as 32-bit ones in append_word, hence the upper
    // limit. Negative ids must stay out because -1 marks an absorbed symbol there.
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
        value.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
      fail(where() + " must be a token id (an integer from 0 to 2147483647)");
    }
    return value.get<std::int64_t>();
  }

 private:
  std::string path_;
};

// One compiled PCRE2 expression in UTF mode with Unicode properties for \s, \w and friends.
class Pattern {
 public:
  // A literal source is matched character by character, so "." or "+" stands for itself. A failed
  // compile is reported through `file`, which adds the path to the message.
  Pattern(const std::string& source, bool literal, const FileReader& file, const std::string& where) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    const uint32_t options = PCRE2_UTF | (literal ? PCRE2_LITERAL : PCRE2_UCP);
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options, &error_code,
                              &error_offset, nullptr));
    if (!code_) {
      file.fail(where + " is not a valid regular expression (" + error_message(error_code) + " at offset " +
                std::to_string(error_offset) + ")");
    }
    // Without the JIT (not built for every platform) matching is slower but the same.
    pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
  }

  // Calls `on_match(start, end)` for every non-empty match in `subject`, left to right.
  void for_each_match(std::string_view subject, const std::function<void(std::size_t, std::size_t)>& on_match) const {
    // Match data belongs to this call, so a const Pattern carries no state from one subject to the
    // next. The unique_ptr also frees it when on_match or a failed match throws.
    const std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free);
    if (!match) throw std::bad_alloc();
    const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
    std::size_t start = 0;
    while (start < subject.size()) {
      // The text was checked as UTF-8 once, before matching began.
      uint32_t options = PCRE2_NO_UTF_CHECK;
      // The whole subject is passed with a start offset, not a shortened view, so that lookbehind
      // and word boundaries can still see the text before `start`. The offsets that come back
      // count from the beginning of the subject.
      int rc = pcre2_match(code_.get(), bytes, subject.size(), start, options, match.get(), nullptr);
      // The JIT has a limited stack of its own. When a long match exhausts it, the same search is
      // repeated from the same offset by the interpreter, which does not use that stack.
      if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        options |= PCRE2_NO_JIT;
        rc = pcre2_match(code_.get(), bytes, subject.size(), start, options, match.get(), nullptr);
      }
      // No match ends the scan normally. Other negative codes mean that the search itself failed,
      // and returning then would silently leave the rest of the text unsplit.
      if (rc == PCRE2_ERROR_NOMATCH) return;
      if (rc < 0) throw std::runtime_error("Pre-tokenizer expression failed: " + error_message(rc));
      const PCRE2_SIZE* range = pcre2_get_ovector_pointer(match.get());
      // Going on from the end of the match keeps the reported ranges from overlapping, which
      // split_isolated needs for its slices.
      if (range[1] > range[0]) {
        on_match(range[0], range[1]);
        start = range[1];
      } else {
        // An empty match splits nothing: look again one code point further on.
        start = range[1] + 1;
        while (start < subject.size() && (static_cast<std::uint8_t>(subject[start]) & 0xC0) == 0x80) ++start;
      }
    }
  }

 private:
  static std::string error_message(int code) {
    std::array<PCRE2_UCHAR, 256> buffer{};
    pcre2_get_error_message(code, buffer.data(), buffer.size());
    return reinterpret_cast<const char*>(buffer.data());
  }

  // Owning the code through a unique_ptr makes a Pattern movable but not copyable; the vector of
  // splits moves its patterns when it grows.
  struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
  };
  std::unique_ptr<pcre2_code, CodeFree> code_;
};

// Splits every piece at the matches of `pattern`, keeping matches and the text between them
// as pieces of their own.
std::vector<std::string> split_isolated(const std::vector<std::string>& pieces, const Pattern& pattern) {
  std::vector<std::string> out;
  for (const auto& piece : pieces) {
    // With a pattern for digits, "ab12c" gives "ab", "12" and "c". Joined again, the pieces equal
    // the input, so no text is lost. The two size checks keep empty pieces out.
    std::size_t previous_end = 0;
    pattern.for_each_match(piece, [&](std::size_t start, std::size_t end) {
      if (start > previous_end) out.push_back(piece.substr(previous_end, start - previous_end));
      out.push_back(piece.substr(start, end - start));
      previous_end = end;
    });
    if (previous_end < piece.size()) out.push_back(piece.substr(previous_end));
  }
  return out;
}

// What a pair of neighbouring symbols turns into. The rank is the position in the merges list, and
// a lower one is applied first.
struct MergeRule {
  std::uint32_t rank = 0;
  std::int32_t merged_id = 0;
};

// Packs two ids into one map key: (1, 2) becomes 1 * 2^32 + 2 = 4294967298. The cast to uint32_t
// comes first so that a negative right id could not spread its sign over the left half.
std::uint64_t pair_key(std::int32_t left, std::int32_t right) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) | static_cast<std::uint32_t>(right);
}

struct AddedToken {
  std::string content;
  std::int64_t id = 0;
};

// The token may be written as a plain string or as an object with its text under "content"; both
// give the same string. A missing or null entry means that the role has no token.
std::optional<std::string> role_token(const OrderedJson& config, const std::string& key, const FileReader& file) {
  const auto* value = file.optional_member(config, key, "the file");
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_object()) return file.text(file.member(*value, "content", key), key + ".content");
  file.fail(key + " must be a string or an object with \"content\"");
}

// Everything read from the two files, and the encoding that works on it.
struct TokenizerData {
  std::string tokenizer_json;  // written back unchanged by save
  OrderedJson config = OrderedJson::object();

  std::unordered_map<std::string, std::int64_t> vocab;
  std::unordered_map<std::int64_t, std::string> vocab_by_id;
  std::unordered_map<std::uint64_t, MergeRule> merges;
  bool ignore_merges = false;

  // added_by_first_byte points into this vector, so it must not grow or be copied elsewhere once
  // those pointers are taken.
  std::vector<AddedToken> added_tokens;
  std::unordered_map<std::string, std::int64_t> added_ids;
  std::unordered_map<std::int64_t, std::string> added_by_id;
  // Added tokens by their first byte, longest first, so that the longest one is recognised.
  std::array<std::vector<const AddedToken*>, 256> added_by_first_byte;

  bool nfc = false;
  std::vector<Pattern> splits;  // pre-tokenizer Split steps, in order
  bool add_prefix_space = false;
  std::optional<Pattern> byte_level_split;

  // Filled for all 256 values by read_model or loading fails, so append_word can index it without
  // a check.
  std::array<std::int32_t, 256> byte_ids{};
  std::array<std::string, 256> byte_symbols;  // the vocabulary's spelling of each byte
  // The inverse of the byte spelling, used by decode to turn a token's code points back into
  // bytes.
  std::unordered_map<char32_t, std::uint8_t> symbol_bytes;

  std::optional<std::string> eos_token;
  std::optional<std::string> pad_token;
  std::int64_t vocab_size = 0;

  // Added tokens take precedence over vocabulary entries with the same text. load and
  // set_pad_token also use this to test that a role's token exists.
  std::optional<std::int64_t> id_of(const std::string& token) const {
    if (const auto added = added_ids.find(token); added != added_ids.end()) return added->second;
    if (const auto found = vocab.find(token); found != vocab.end()) return found->second;
    return std::nullopt;
  }

  void append_segment(std::string_view segment, std::vector<std::int64_t>& ids) const;
  void append_word(std::string_view bytes, std::vector<std::int64_t>& ids) const;
};

// Fills the vocabulary, then the merges, then the byte tables. The order matters, because merges
// and bytes are resolved to ids through the vocabulary.
void read_model(const Json& root, const FileReader& file, TokenizerData& state) {
  const auto& model = file.member(root, "model", "the file");
  const auto& type = file.text(file.member(model, "type", "model"), "model.type");
  if (type != "BPE") file.fail("tokenizer model \"" + type + "\" is not supported (only byte-level \"BPE\")");
  if (file.flag(model, "byte_fallback", false, "model")) file.fail("model.byte_fallback is not supported");
  // A dropout of exactly 0 changes nothing and is accepted; a missing or null one is fine too.
  if (const auto* dropout = file.optional_member(model, "dropout", "model");
      dropout && !(dropout->is_number() && dropout->get<double>() == 0.0)) {
    file.fail("model.dropout is not supported");
  }
  // An empty prefix or suffix has no effect and is let through. Any other would change how tokens
  // are spelled, which append_word does not handle.
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    const auto* affix = file.optional_member(model, key, "model");
    if (affix && !file.text(*affix, std::string("model.") + key).empty()) {
      file.fail(std::string("model.") + key + " is not supported");
    }
  }
  state.ignore_merges = file.flag(model, "ignore_merges", false, "model");

  const auto& vocab = file.member(model, "vocab", "model");
  if (!vocab.is_object()) file.fail("model.vocab must be an object of tokens and ids");
  state.vocab.reserve(vocab.size());
  state.vocab_by_id.reserve(vocab.size());
  for (const auto& entry : vocab.items()) {
    // A named member rather than a structured binding, which the fuzz build's clang cannot capture.
    const auto& token = entry.key();
    const auto id = file.token_id(entry.value(), [&] { return "model.vocab[\"" + token + "\"]"; });
    state.vocab.emplace(token, id);
    state.vocab_by_id[id] = token;
    // The size is the highest id plus one, not the number of tokens: ids 0, 1 and 5 give 6. A
    // table with that many rows can be indexed by any id, gaps included.
    state.vocab_size = std::max(state.vocab_size, id + 1);
  }

  const auto& merges = file.member(model, "merges", "model");
  if (!merges.is_array()) file.fail("model.merges must be a list");
  state.merges.reserve(merges.size());
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    const auto& merge = merges[rank];
    const auto where = [rank] { return "model.merges[" + std::to_string(rank) + "]"; };
    std::string left, right;
    // Merges come in two forms, "a b" and ["a", "b"]. The string form needs exactly one space,
    // since with two it would be unclear where the left token ends.
    if (merge.is_string()) {
      const auto& line = merge.get_ref<const std::string&>();
      const auto space = line.find(' ');
      if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) {
        file.fail(where() + " must be two tokens separated by one space");
      }
      left = line.substr(0, space);
      right = line.substr(space + 1);
    } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
      left = merge[0].get<std::string>();
      right = merge[1].get<std::string>();
    } else {
      file.fail(where() + " must be \"a b\" or [\"a\", \"b\"]");
    }
    // Both halves and their joined text must have ids: merging "h" and "e" needs "he" as well.
    // Resolving this once here lets encoding work on numbers alone.
    const auto left_id = state.vocab.find(left);
    const auto right_id = state.vocab.find(right);
    const auto merged_id = state.vocab.find(left + right);
    if (left_id == state.vocab.end() || right_id == state.vocab.end() || merged_id == state.vocab.end()) {
      file.fail(where() + " (\"" + left + "\", \"" + right + "\") names a token that is not in the vocabulary");
    }
    // A pair listed twice takes its later rank.
    state.merges[pair_key(static_cast<std::int32_t>(left_id->second), static_cast<std::int32_t>(right_id->second))] =
        MergeRule{static_cast<std::uint32_t>(rank), static_cast<std::int32_t>(merged_id->second)};
  }

  const auto code_points = byte_code_points();
  for (unsigned byte = 0; byte < 256; ++byte) {
    state.byte_symbols[byte] = utf8_of(code_points[byte]);
    state.symbol_bytes[code_points[byte]] = static_cast<std::uint8_t>(byte);
    // Every byte needs a token of its own, because a word starts as single bytes and those that no
    // merge touches are output as they are.
    const auto found = state.vocab.find(state.byte_symbols[byte]);
    if (found == state.vocab.end()) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", byte);
      file.fail(std::string("model.vocab has no token for byte ") + hex + ", so it is not a byte-level vocabulary");
    }
    state.byte_ids[byte] = static_cast<std::int32_t>(found->second);
  }
}

void read_added_tokens(const Json& root, const FileReader& file, TokenizerData& state) {
  const auto* added = file.optional_member(root, "added_tokens", "the file");
  if (!added) return;
  if (!added->is_array()) file.fail("added_tokens must be a list");
  for (std::size_t index = 0; index < added->size(); ++index) {
    const auto& entry = (*added)[index];
    const auto where = "added_tokens[" + std::to_string(index) + "]";
    AddedToken token{file.text(file.member(entry, "content", where), where + ".content"),
                     file.token_id(file.member(entry, "id", where), [&] { return where + ".id"; })};
    if (token.content.empty()) file.fail(where + ".content must not be empty");
    // These options would change where a token matches or how much whitespace it takes in.
    // encode_ids compares exact text only, so a file that turns one on is refused.
    for (const char* option : {"single_word", "lstrip", "rstrip"}) {
      if (file.flag(entry, option, false, where)) file.fail(where + "." + option + " is not supported");
    }
    state.vocab_size = std::max(state.vocab_size, token.id + 1);
    state.added_ids[token.content] = token.id;
    state.added_by_id[token.id] = token.content;
    state.added_tokens.push_back(std::move(token));
  }
  // A second pass, because the pointers would dangle if the vector were still growing. Empty
  // contents were refused above, so content[0] is a real first byte.
  for (const auto& token : state.added_tokens) {
    state.added_by_first_byte[static_cast<std::uint8_t>(token.content[0])].push_back(&token);
  }
  // encode_ids takes the first token in a bucket that fits. With "<a>" and "<a>b" both present,
  // the text "<a>b" must meet the longer one first.
  for (auto& bucket : state.added_by_first_byte) {
    std::stable_sort(bucket.begin(), bucket.end(),
                     [](const AddedToken* a, const AddedToken* b) { return a->content.size() > b->content.size(); });
  }
}

// The file's nesting is bounded where it is read (parse_model_json), and so is this recursion.
void read_normalizer(const Json& normalizer, const FileReader& file, TokenizerData& state) {
  // A null step does nothing, and several NFC steps merely set the same flag again, as normalising
  // twice gives the same text.
  if (normalizer.is_null()) return;
  const auto& type = file.text(file.member(normalizer, "type", "normalizer"), "normalizer.type");
  if (type == "NFC") {
    state.nfc = true;
  } else if (type == "Sequence") {
    const auto& steps = file.member(normalizer, "normalizers", "normalizer");
    if (!steps.is_array()) file.fail("normalizer.normalizers must be a list");
    for (const auto& step : steps) read_normalizer(step, file, state);
  } else {
    file.fail("normalizer \"" + type + "\" is not supported (only \"NFC\")");
  }
}

// The flag is shared by reference through nested sequences, so a step after ByteLevel is noticed
// at whatever depth it stands. ByteLevel has to come last because append_segment runs the splits
// before it.
void read_pre_tokenizer(const Json& step, const FileReader& file, TokenizerData& state, bool& byte_level_seen) {
  const auto& type = file.text(file.member(step, "type", "pre_tokenizer"), "pre_tokenizer.type");
  if (byte_level_seen) file.fail("pre-tokenizer \"" + type + "\" after \"ByteLevel\" is not supported");
  if (type == "Sequence") {
    const auto& steps = file.member(step, "pretokenizers", "pre_tokenizer");
    if (!steps.is_array()) file.fail("pre_tokenizer.pretokenizers must be a list");
    for (const auto& inner : steps) read_pre_tokenizer(inner, file, state, byte_level_seen);
  } else if (type == "Split") {
    const auto& behavior = file.text(file.member(step, "behavior", "Split"), "Split.behavior");
    if (behavior != "Isolated") file.fail("Split behavior \"" + behavior + "\" is not supported (only \"Isolated\")");
    if (file.flag(step, "invert", false, "Split")) file.fail("Split.invert is not supported");
    const auto& pattern = file.member(step, "pattern", "Split");
    // Either form becomes a Pattern in `splits`, in file order; if both keys are set, "Regex" is
    // taken.
    if (const auto* regex = file.optional_member(pattern, "Regex", "Split.pattern")) {
      state.splits.emplace_back(file.text(*regex, "Split.pattern.Regex"), false, file, "Split.pattern.Regex");
    } else if (const auto* literal = file.optional_member(pattern, "String", "Split.pattern")) {
      state.splits.emplace_back(file.text(*literal, "Split.pattern.String"), true, file, "Split.pattern.String");
    } else {
      file.fail("Split.pattern must hold \"Regex\" or \"String\"");
    }
  } else if (type == "ByteLevel") {
    byte_level_seen = true;
    // Both options count as true when the file leaves them out, so a bare ByteLevel step adds the
    // space and uses its own expression.
    state.add_prefix_space = file.flag(step, "add_prefix_space", true, "ByteLevel");
    if (file.flag(step, "use_regex", true, "ByteLevel")) {
      state.byte_level_split.emplace(kByteLevelPattern, false, file, "ByteLevel's expression");
    }
  } else {
    file.fail("pre-tokenizer \"" + type + "\" is not supported (only \"Sequence\", \"Split\" and \"ByteLevel\")");
  }
}

void read_pipeline(const Json& root, const FileReader& file, TokenizerData& state) {
  if (const auto* normalizer = file.optional_member(root, "normalizer", "the file")) {
    read_normalizer(*normalizer, file, state);
  }
  const auto* pre_tokenizer = file.optional_member(root, "pre_tokenizer", "the file");
  bool byte_level_seen = false;
  if (pre_tokenizer) read_pre_tokenizer(*pre_tokenizer, file, state, byte_level_seen);
  // The normalizer may be absent, but a ByteLevel pre-tokenizer and a ByteLevel decoder are both
  // required: append_word and decode work with the byte spelling unconditionally.
  if (!byte_level_seen) file.fail("pre_tokenizer has no \"ByteLevel\" step, which byte-level BPE needs");
  const auto* decoder = file.optional_member(root, "decoder", "the file");
  if (!decoder) file.fail("decoder is missing (only \"ByteLevel\" is supported)");
  const auto& type = file.text(file.member(*decoder, "type", "decoder"), "decoder.type");
  if (type != "ByteLevel") file.fail("decoder \"" + type + "\" is not supported (only \"ByteLevel\")");
}

// Runs one stretch of text between added tokens through the steps in fixed order: NFC, the Split
// patterns, the leading space, the ByteLevel expression, then the merges. Ids are appended to
// those already collected.
void TokenizerData::append_segment(std::string_view segment, std::vector<std::int64_t>& ids) const {
  if (segment.empty()) return;
  std::string normalized(segment);
  // ASCII text is already in NFC, so the ICU call is saved for it. Otherwise "e" followed by
  // U+0301, three bytes, becomes U+00E9, two bytes, and so can reach different tokens.
  const bool ascii = std::all_of(segment.begin(), segment.end(), [](char c) { return (c & 0x80) == 0; });
  if (nfc && !ascii) {
    UErrorCode status = U_ZERO_ERROR;
    const auto* normalizer = icu::Normalizer2::getNFCInstance(status);
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    // The normalizer pointer is used only if fetching it succeeded; the check below then covers a
    // failure of either call.
    if (U_SUCCESS(status)) normalizer->normalizeUTF8(0, icu::StringPiece(segment.data(), static_cast<int32_t>(segment.size())), sink, nullptr, status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("NFC normalisation failed: ") + u_errorName(status));
    normalized = std::move(out);
  }
  std::vector<std::string> pieces{std::move(normalized)};
  // Each split works on the pieces left by the one before, so the order of the steps in the file
  // affects the result.
  for (const auto& split : splits) pieces = split_isolated(pieces, split);
  if (add_prefix_space) {
    // Applies to each piece, not just the first: "a" and "b" become " a" and " b". It has to
    // precede the ByteLevel expression, which keeps a leading space together with the word after
    // it.
    for (auto& piece : pieces) {
      if (!piece.starts_with(' ')) piece.insert(piece.begin(), ' ');
    }
  }
  if (byte_level_split) pieces = split_isolated(pieces, *byte_level_split);
  for (const auto& piece : pieces) append_word(piece, ids);
}

// Applies the merges to the bytes of one pre-token, always the best-ranked pair first (the
// leftmost among equals), as a heap over the pairs of a linked list of symbols.
void TokenizerData::append_word(std::string_view bytes, std::vector<std::int64_t>& ids) const {
  if (bytes.empty()) return;
  // The whole word is tried as one token first. A word that the vocabulary lacks falls through to
  // the ordinary merges, so the flag does not make encoding fail.
  if (ignore_merges) {
    std::string spelled;
    for (const char byte : bytes) spelled += byte_symbols[static_cast<std::uint8_t>(byte)];
    if (const auto found = vocab.find(spelled); found != vocab.end()) {
      ids.push_back(found->second);
      return;
    }
  }
  const auto count = static_cast<std::int32_t>(bytes.size());
  // Three parallel arrays form a doubly linked list over byte positions. -1 in `previous` or
  // `next` marks an end, so a merge changes a few entries instead of shifting the rest.
  std::vector<std::int32_t> symbols(bytes.size());
  std::vector<std::int32_t> previous(bytes.size());
  std::vector<std::int32_t> next(bytes.size());
  for (std::int32_t index = 0; index < count; ++index) {
    symbols[index] = byte_ids[static_cast<std::uint8_t>(bytes[index])];
    previous[index] = index - 1;
    next[index] = index + 1 < count ? index + 1 : -1;
  }

  // A possible merge as seen when it was queued. The ids of both symbols are kept so that the loop
  // can tell whether the pair is still there.
  struct Candidate {
    std::uint32_t rank;
    std::int32_t position;
    std::int32_t left;
    std::int32_t right;
    bool operator>(const Candidate& other) const {
      return rank != other.rank ? rank > other.rank : position > other.position;
    }
  };
  // std::greater turns the default max-heap into one with the lowest rank, then the lowest
  // position, on top.
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  // Queues the pair that starts at `position`, if it has a right neighbour and a merge rule. A
  // negative position is ignored, so the caller can pass the predecessor of the first symbol.
  const auto offer = [&](std::int32_t position) {
    if (position < 0 || next[position] < 0) return;
    const auto rule = merges.find(pair_key(symbols[position], symbols[next[position]]));
    if (rule != merges.end()) queue.push({rule->second.rank, position, symbols[position], symbols[next[position]]});
  };
  for (std::int32_t index = 0; index + 1 < count; ++index) offer(index);

  // Take "abab" with merges (a, b) at rank 0 and (ab, ab) at rank 1. Positions 0 and 2 are queued;
  // merging 0 gives ab, a, b, and merging 2 gives ab, ab. That second merge queues the pair at 0
  // with rank 1, and popping it leaves the single token abab.
  while (!queue.empty()) {
    const auto best = queue.top();
    queue.pop();
    const auto right = next[best.position];
    // Entries left behind by earlier merges no longer describe two neighbouring symbols.
    if (symbols[best.position] != best.left || right < 0 || symbols[right] != best.right) continue;
    symbols[best.position] = merges.at(pair_key(best.left, best.right)).merged_id;
    // -1 equals no token id, so queued pairs that start at the absorbed position fail the check
    // above. In "aaa" with merge (a, a), taking position 0 cancels the pair at 1 this way.
    symbols[right] = -1;
    next[best.position] = next[right];
    if (next[right] >= 0) previous[next[right]] = best.position;
    // Only the pairs on either side of the merged symbol are new; all others are already queued or
    // have no rule.
    offer(previous[best.position]);
    offer(best.position);
  }
  // A merge keeps its left position, so position 0 is always the head of the list and the walk can
  // start there.
  for (std::int32_t index = 0; index >= 0; index = next[index]) ids.push_back(symbols[index]);
}

}  // namespace

// Adds nothing to its base; the reading functions above take the base type and need not name the
// class's nested State.
struct BpeTokenizer::State : TokenizerData {};

BpeTokenizer::BpeTokenizer(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, after State is complete, because the unique_ptr member needs the full type to
// delete it.
BpeTokenizer::~BpeTokenizer() = default;

// Reads the vocabulary and added tokens before the config, whose roles are checked against both.
// Without a config file the config stays an empty object and there is no end or padding token;
// without a tokenizer file loading fails.
std::shared_ptr<BpeTokenizer> BpeTokenizer::load(const std::string& folder) {
  const auto tokenizer_path = std::filesystem::path(folder) / kTokenizerFile;
  if (!std::filesystem::is_regular_file(tokenizer_path)) {
    throw std::runtime_error("No tokenizer in " + folder + " (" + kTokenizerFile + " missing)");
  }
  auto state = std::make_unique<State>();
  state->tokenizer_json = read_file(tokenizer_path);
  const FileReader file(tokenizer_path.string());
  const auto root = file.parse<Json>(state->tokenizer_json);
  if (!root.is_object()) file.fail("the file must hold a JSON object");
  read_model(root, file, *state);
  read_added_tokens(root, file, *state);
  read_pipeline(root, file, *state);

  const auto config_path = std::filesystem::path(folder) / kConfigFile;
  if (std::filesystem::exists(config_path)) {
    const FileReader config_file(config_path.string());
    state->config = config_file.parse<OrderedJson>(read_file(config_path));
    if (!state->config.is_object()) config_file.fail("the file must hold a JSON object");
    state->eos_token = role_token(state->config, "eos_token", config_file);
    state->pad_token = role_token(state->config, "pad_token", config_file);
    for (const auto& [role, token] : {std::pair{"eos_token", state->eos_token}, std::pair{"pad_token", state->pad_token}}) {
      // Refusing an unknown token here, as set_pad_token does later, is what lets encode
      // dereference the padding token's id without testing it.
      if (token && !state->id_of(*token)) config_file.fail(std::string(role) + " \"" + *token + "\" is not a token of " + kTokenizerFile);
    }
  }
  return std::shared_ptr<BpeTokenizer>(new BpeTokenizer(std::move(state)));
}

void BpeTokenizer::save(const std::string& folder) const {
  write_whole_file(std::filesystem::path(folder) / kTokenizerFile, {state_->tokenizer_json});
  auto config = state_->config;
  // The current padding token replaces the old entry as a plain string, even if that entry was an
  // object. If none is set, an existing key becomes null, while a missing key is not added. Other
  // entries keep their values and order.
  if (state_->pad_token) {
    config["pad_token"] = *state_->pad_token;
  } else if (config.contains("pad_token")) {
    config["pad_token"] = nullptr;
  }
  write_whole_file(std::filesystem::path(folder) / kConfigFile, {config.dump(2), "\n"});
}

std::vector<std::int64_t> BpeTokenizer::encode_ids(std::string_view text) const {
  // Must come first: the patterns run with PCRE2's UTF-8 check turned off, which is undefined for
  // malformed text.
  if (const auto offset = invalid_utf8_offset(text)) {
    throw std::runtime_error("Text is not valid UTF-8 (at byte " + std::to_string(*offset) + ")");
  }
  std::vector<std::int64_t> ids;
  std::size_t segment_start = 0;
  for (std::size_t index = 0; index < text.size(); ++index) {
    for (const auto* token : state_->added_by_first_byte[static_cast<std::uint8_t>(text[index])]) {
      // compare shortens its range at the end of the text, so a token longer than what is left
      // simply does not match.
      if (text.compare(index, token->content.size(), token->content) != 0) continue;
      // The text before the token goes out first to keep the ids in order. In "hi<e>x" with the
      // token "<e>", index 2 matches: "hi" is encoded, index becomes 4 and segment_start 5, and
      // the loop's ++index goes on at "x".
      state_->append_segment(text.substr(segment_start, index - segment_start), ids);
      ids.push_back(token->id);
      index += token->content.size() - 1;
      segment_start = index + 1;
      break;
    }
  }
  // Encodes what follows the last added token, or the whole text if there was none. An empty
  // remainder adds no ids.
  state_->append_segment(text.substr(segment_start), ids);
  return ids;
}

std::string BpeTokenizer::decode(const std::vector<std::int64_t>& ids) const {
  // Bytes are collected across all ids before being read as UTF-8, because one character can be
  // spread over tokens: 0xC3 from one id and 0xA9 from the next together make U+00E9.
  std::string bytes;
  for (const auto id : ids) {
    // Added tokens are copied as plain text, not through the byte alphabet, and win over a
    // vocabulary entry with the same id.
    if (const auto added = state_->added_by_id.find(id); added != state_->added_by_id.end()) {
      bytes += added->second;
      continue;
    }
    const auto found = state_->vocab_by_id.find(id);
    if (found == state_->vocab_by_id.end()) throw std::runtime_error("Token id " + std::to_string(id) + " is not in the vocabulary");
    // A token spelled with code points outside the byte alphabet stands for its own text.
    std::string token_bytes;
    bool byte_spelled = true;
    const icu::UnicodeString spelled = icu::UnicodeString::fromUTF8(found->second);
    for (int32_t index = 0; index < spelled.length() && byte_spelled;) {
      const UChar32 code_point = spelled.char32At(index);
      // ICU strings are UTF-16, so a code point takes one or two units. U+0120 is found in
      // symbol_bytes as byte 0x20, the space.
      index += U16_LENGTH(code_point);
      const auto byte = state_->symbol_bytes.find(static_cast<char32_t>(code_point));
      byte_spelled = byte != state_->symbol_bytes.end();
      if (byte_spelled) token_bytes += static_cast<char>(byte->second);
    }
    bytes += byte_spelled ? token_bytes : found->second;
  }
  // Ids can end inside a character; what cannot be read becomes U+FFFD.
  std::string text;
  icu::UnicodeString::fromUTF8(bytes).toUTF8String(text);
  return text;
}

std::optional<std::int64_t> BpeTokenizer::token_id(const std::string& token) const { return state_->id_of(token); }

std::int64_t BpeTokenizer::vocab_size() const { return state_->vocab_size; }

std::optional<std::string> BpeTokenizer::pad_token() const { return state_->pad_token; }

void BpeTokenizer::set_pad_token(const std::optional<std::string>& token) {
  // The check comes before the assignment, so a rejected token leaves the old one in place.
  // nullopt removes the padding token.
  if (token && !state_->id_of(*token)) throw std::invalid_argument("Not a token of this tokenizer: " + *token);
  state_->pad_token = token;
}

std::optional<std::string> BpeTokenizer::eos_token() const { return state_->eos_token; }

// Builds two matrices of the same shape, one row per text and as wide as the longest row after
// truncation. Padding goes on the right and has 0 in the mask.
Encoding BpeTokenizer::encode(const std::vector<std::string>& texts, const EncodeOptions& options) const {
  std::vector<std::vector<std::int64_t>> rows;
  std::size_t longest = 0;
  for (const auto& text : texts) {
    auto row = encode_ids(text);
    // Keeps the first max_length ids. This precedes the update of `longest`, so a cut row does not
    // widen the matrix.
    if (options.truncation && options.max_length && row.size() > *options.max_length) row.resize(*options.max_length);
    longest = std::max(longest, row.size());
    rows.push_back(std::move(row));
  }
  // Asking for padding without a padding token is refused even when all rows happen to be equally
  // long, so the outcome does not depend on the texts.
  if (options.padding && !state_->pad_token) {
    throw std::invalid_argument("The tokenizer has no padding token: set one before asking for padding");
  }
  const bool ragged = std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.size() != longest; });
  if (ragged && !options.padding) throw std::invalid_argument("Texts of different lengths need padding to form one matrix");

  TokenMatrix input_ids{rows.size(), longest, {}};
  TokenMatrix attention_mask{rows.size(), longest, {}};
  // The fallback 0 does not reach the output: without a padding token, rows of unequal length have
  // already been refused above.
  const std::int64_t pad_id = state_->pad_token ? *state_->id_of(*state_->pad_token) : 0;
  // Values are stored row after row. Rows {5, 6, 7} and {8} with padding id 0 give 5 6 7 8 0 0 and
  // the mask 1 1 1 1 0 0.
  for (const auto& row : rows) {
    for (std::size_t column = 0; column < longest; ++column) {
      const bool real = column < row.size();
      input_ids.values.push_back(real ? row[column] : pad_id);
      attention_mask.values.push_back(real ? 1 : 0);
    }
  }
  return {{"input_ids", std::move(input_ids)}, {"attention_mask", std::move(attention_mask)}};
}

}  // namespace ravik::finetuning::stack
