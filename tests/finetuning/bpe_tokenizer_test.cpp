// The checkpoint tokenizer on the published Qwen2 vocabulary and on small tokenizer.json files
// written here.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ravik/finetuning/stack/bpe_tokenizer.h"
#include "tests/support/scratch_dir.h"

namespace ravik::finetuning::stack {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing_support::ScratchDir;
using Json = nlohmann::json;
using Ids = std::vector<std::int64_t>;
namespace fs = std::filesystem;

// The root is two levels above the fixtures folder, whose path is set at compile time, so the
// tests don't depend on the working directory.
const fs::path kRepositoryRoot = fs::path(RAVIK_FIXTURES_DIR).parent_path().parent_path();

// Opened as binary so that the bytes arrive unchanged, without line end translation. A file that
// can't be opened gives an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// ---- The published vocabulary ----------------------------------------------------------------

class Qwen2Tokenizer : public ::testing::Test {
 protected:
  // Prepares one tokenizer for the whole suite, since reading the large vocabulary for each test
  // would be slow. If the file is absent it leaves the pointer empty, and SetUp then skips each
  // test.
  static void SetUpTestSuite() {
    const auto source = kRepositoryRoot / ".deps" / "tokenizer-qwen3" / "models" / "tokenizer.json";
    if (!fs::exists(source)) return;
    // Qwen2 shares the vocabulary and merges and keeps only three added tokens.
    auto tokenizer = Json::parse(read_all(source));
    // Dropping the whole list matters: an added token is matched as one piece of text, so an entry
    // left over from the source file would change how that text is encoded.
    tokenizer["added_tokens"] = Json::array();
    for (const auto& [id, content] : {std::pair{151643, "<|endoftext|>"}, std::pair{151644, "<|im_start|>"},
                                      std::pair{151645, "<|im_end|>"}}) {
      // Every matching option is written as false; the loader refuses an added token that turns on
      // "lstrip", as a later test shows.
      tokenizer["added_tokens"].push_back({{"id", id}, {"content", content}, {"single_word", false}, {"lstrip", false},
                                           {"rstrip", false}, {"normalized", false}, {"special", true}});
    }
    folder_ = std::make_unique<ScratchDir>();
    folder_->write("tokenizer.json", tokenizer.dump());
    folder_->write("tokenizer_config.json", R"({"eos_token": "<|endoftext|>", "pad_token": null})");
    tokenizer_ = BpeTokenizer::load(folder_->path());
  }
  static void TearDownTestSuite() {
    // Both statics are released with the suite instead of at program exit.
    tokenizer_.reset();
    folder_.reset();
  }
  void SetUp() override {
    // A skip, not a failure, so the other tests can still pass on a machine without the downloaded
    // vocabulary.
    if (!tokenizer_) GTEST_SKIP() << "The Qwen2 vocabulary is not in .deps: run scripts/setup";
  }

  // Static because each test gets a fixture object of its own, while these two are shared by the
  // suite.
  static inline std::unique_ptr<ScratchDir> folder_;
  static inline std::shared_ptr<BpeTokenizer> tokenizer_;
};

TEST_F(Qwen2Tokenizer, MatchesTheReferenceIdsOfEveryCase) {
  // The reference cases lie outside the repository, in a "shared" folder next to it, so their
  // absence also skips the test.
  const auto cases_path = kRepositoryRoot.parent_path() / "shared" / "data" / "tokenizer" / "qwen2_cases.jsonl";
  if (!fs::exists(cases_path)) GTEST_SKIP() << "No reference cases: " << cases_path << " is absent";
  std::ifstream cases(cases_path);
  int count = 0;
  // The file holds one JSON object per line, each with a text and its expected ids; blank lines
  // are passed over.
  for (std::string line; std::getline(cases, line);) {
    if (line.empty()) continue;
    const auto entry = Json::parse(line);
    const auto text = entry.at("text").get<std::string>();
    const auto ids = tokenizer_->encode_ids(text);
    EXPECT_THAT(ids, ElementsAreArray(entry.at("ids").get<Ids>())) << "text: " << entry.at("text").dump();
    // Decoding gives the normalised text, which encodes to the same ids.
    EXPECT_EQ(tokenizer_->encode_ids(tokenizer_->decode(ids)), ids) << "text: " << entry.at("text").dump();
    ++count;
  }
  // An empty file would run no comparison and pass, so at least one case is required.
  EXPECT_GT(count, 0) << cases_path << " holds no cases";
}

TEST_F(Qwen2Tokenizer, RecognisesItsSpecialTokensInTheText) {
  const std::string text = "<|im_start|>user\nhi<think><|im_end|><|endoftext|>";
  const auto ids = tokenizer_->encode_ids(text);
  // Checked with ASSERT because the next checks read the first id and step back two from the end,
  // which needs that many elements.
  ASSERT_GE(ids.size(), 4u);
  EXPECT_EQ(ids.front(), 151644);
  EXPECT_THAT(Ids(ids.end() - 2, ids.end()), ElementsAre(151645, 151643));
  // Added tokens of later releases are plain text here.
  EXPECT_TRUE(std::none_of(ids.begin(), ids.end(), [](std::int64_t id) { return id > 151645; }));
  // Special tokens are written out when decoding, not left out, so the text comes back complete.
  EXPECT_EQ(tokenizer_->decode(ids), text);
  // The size is the highest id plus one, 151645 + 1, since ids count from 0.
  EXPECT_EQ(tokenizer_->vocab_size(), 151646);
  EXPECT_EQ(tokenizer_->eos_token(), "<|endoftext|>");
  // A null "pad_token" in the config means that there is none, not an empty token.
  EXPECT_EQ(tokenizer_->pad_token(), std::nullopt);
  EXPECT_EQ(tokenizer_->token_id("<|im_end|>"), 151645);
}

// ---- Small tokenizers written here -----------------------------------------------------------

// The byte alphabet of byte-level vocabularies: printable Latin-1 bytes as themselves, the
// others from U+0100 on.
std::string byte_symbol(unsigned byte) {
  // Built on the first call and then reused, as every small tokenizer asks for all 256 symbols.
  static const std::vector<std::string> symbols = [] {
    std::vector<std::string> out;
    // Unprintable bytes take the next free code point in byte order. Bytes 0 to 32 come first, so
    // the space, byte 32, gets 256 + 32 = 288, which is U+0120: the "Ġ" that begins "Ġhello"
    // below.
    unsigned spare = 256;
    for (unsigned b = 0; b < 256; ++b) {
      // Byte 0xAD lies between the last two ranges and is left out: it is the soft hyphen, which
      // doesn't show.
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
      const unsigned code_point = printable ? b : spare++;
      // Writes the code point as UTF-8. Two bytes are enough, as 68 bytes are unprintable and the
      // highest code point is therefore 323. For U+0120 the bytes are 0xC0 | 4 = 0xC4 and 0x80 |
      // 0x20 = 0xA0.
      out.push_back(code_point < 0x80 ? std::string(1, static_cast<char>(code_point))
                                     : std::string{static_cast<char>(0xC0 | (code_point >> 6)),
                                                   static_cast<char>(0x80 | (code_point & 0x3F))});
    }
    return out;
  }();
  return symbols.at(byte);
}

// Ids 0-255 are the bytes; merges add "he" 256, "ll" 257, "hell" 258, "hello" 259, "Ġhello" 260,
// "bc" 261, "ab" 262 and "é" 263; "xyz" 264 is in the vocabulary without a merge that makes it.
Json small_tokenizer() {
  Json vocab = Json::object();
  // Ids equal to the byte values let the expected ids below be written as characters: 'l' is both
  // the letter and its id.
  for (unsigned byte = 0; byte < 256; ++byte) vocab[byte_symbol(byte)] = byte;
  // In UTF-8 "é" is the bytes C3 A9, so its token is the two symbols joined, not the single
  // letter.
  const std::string e_acute = byte_symbol(0xC3) + byte_symbol(0xA9);
  const std::vector<std::string> merged = {"he", "ll", "hell", "hello", "Ġhello", "bc", "ab", e_acute, "xyz"};
  // The position in the list fixes the id, so a new entry belongs at the end; in the middle it
  // would shift the ids the tests expect.
  for (std::size_t index = 0; index < merged.size(); ++index) vocab[merged[index]] = 256 + index;
  // Both spellings of a merge; "b c" outranks "a b".
  const Json merges = Json::array({"h e", Json::array({"l", "l"}), "he ll", Json::array({"hell", "o"}),
                                   Json::array({"Ġ", "hello"}), "b c", "a b",
                                   Json::array({byte_symbol(0xC3), byte_symbol(0xA9)})});
  // One added token is the start of the other, which lets a test check that the longer one wins.
  // Their ids 300 and 301 leave a gap after 264 that serves as unknown ids. The expression lets
  // one space lead a word, so "hel lo" splits into "hel" and " lo", and takes digits one at a
  // time.
  return {
      {"version", "1.0"},
      {"added_tokens", Json::array({{{"id", 300}, {"content", "<|end|>"}, {"special", true}},
                                    {{"id", 301}, {"content", "<|end|>!"}, {"special", false}}})},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers", Json::array({{{"type", "Split"},
                                        {"pattern", {{"Regex", R"( ?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+|\s+)"}}},
                                        {"behavior", "Isolated"},
                                        {"invert", false}},
                                       {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}})}}},
      {"decoder", {{"type", "ByteLevel"}}},
      {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}, {"ignore_merges", false}}},
  };
}

// Writes both files and loads the folder as a caller would. An empty config writes no config file;
// the default one names only an end token, which leaves the tokenizer without padding.
std::shared_ptr<BpeTokenizer> load_written(const ScratchDir& folder, const Json& tokenizer,
                                           const std::string& config = R"({"eos_token": "<|end|>"})") {
  folder.write("tokenizer.json", tokenizer.dump());
  if (!config.empty()) folder.write("tokenizer_config.json", config);
  return BpeTokenizer::load(folder.path());
}

Ids bytes_of(std::string_view text) {
  Ids ids;
  // The cast to an unsigned byte comes first: where char is signed, 0xCC would otherwise become a
  // negative id.
  for (const char c : text) ids.push_back(static_cast<std::uint8_t>(c));
  return ids;
}

struct EncodeCase {
  const char* name;
  // Edits the small tokenizer before it is written. An empty function leaves it as it is, so it
  // must be tested before the call.
  std::function<void(Json&)> change;
  std::string text;
  Ids ids;
};

TEST(BpeTokenizer, EncodesWithMergesAddedTokensAndPreTokenizers) {
  // An "e" followed by the combining acute accent U+0301, three bytes in all. NFC joins them into
  // the one letter C3 A9, which has id 263.
  const std::string decomposed_e = "e\xCC\x81";
  // Merges run in order of rank, not from left to right. "hello" becomes "he", then "ll", "hell"
  // and at last 259. In "abc" the merge "b c" ranks before "a b", so 'a' stays alone and "bc" is
  // 261. With a prefix space, "hello hello" is split into two words " hello", each 260.
  const std::vector<EncodeCase> cases = {
      {"merges in both forms", nullptr, "hello", {259}},
      {"partial merges", nullptr, "hel", {256, 'l'}},
      {"lower rank first", nullptr, "abc", {'a', 261}},
      {"merges stop at pre-token edges", nullptr, "hel lo", {256, 'l', ' ', 'l', 'o'}},
      {"added tokens before splitting, longest first", nullptr, "hi<|end|>hello<|end|>!<|end",
       Ids{'h', 'i', 300, 259, 301, '<', '|', 'e', 'n', 'd'}},
      {"no merge without ignore_merges", nullptr, "xyz", {'x', 'y', 'z'}},
      {"ignore_merges takes whole words", [](Json& t) { t["model"]["ignore_merges"] = true; }, "xyz", {264}},
      {"no normalizer keeps decomposed text", nullptr, decomposed_e, bytes_of(decomposed_e)},
      {"NFC composes first", [](Json& t) { t["normalizer"] = {{"type", "NFC"}}; }, decomposed_e, {263}},
      {"NFC inside a sequence",
       [](Json& t) { t["normalizer"] = {{"type", "Sequence"}, {"normalizers", Json::array({{{"type", "NFC"}}})}}; },
       "h" + decomposed_e, {'h', 263}},
      {"ByteLevel with its own expression and a prefix space",
       [](Json& t) { t["pre_tokenizer"] = {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", true}}; },
       "hello hello", {260, 260}},
      {"a literal Split",
       [](Json& t) {
         // Splitting at each "l" gives "he", "l", "l" and "o". The merge "l l" exists, but merges
         // never cross the edge of a piece, so both letters keep their own ids.
         t["pre_tokenizer"]["pretokenizers"][0]["pattern"] = {{"String", "l"}};
       },
       "hello", {256, 'l', 'l', 'o'}},
      {"an expression that matches nothing splits nothing",
       [](Json& t) { t["pre_tokenizer"]["pretokenizers"][0]["pattern"] = {{"Regex", "q*"}}; }, "hello", {259}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir folder;
    // A new copy for each case, so one case's change can't reach the next.
    auto tokenizer = small_tokenizer();
    if (c.change) c.change(tokenizer);
    const auto loaded = load_written(folder, tokenizer);
    EXPECT_THAT(loaded->encode_ids(c.text), ElementsAreArray(c.ids));
  }
}

TEST(BpeTokenizer, DecodesIdsBackToTheText) {
  ScratchDir folder;
  const auto tokenizer = load_written(folder, small_tokenizer());
  // The texts cover added tokens next to each other, a letter of two bytes, tabs and line ends,
  // digits, and the empty text.
  for (const std::string text : {"hello <|end|> wörld\n\t 12", "", "<|end|>!<|end|>"}) {
    EXPECT_EQ(tokenizer->decode(tokenizer->encode_ids(text)), text);
  }
  // Ids may end inside a character; the lost bytes show as U+FFFD.
  EXPECT_EQ(tokenizer->decode({'h', 0xC3}), "h\xEF\xBF\xBD");
  // 265 is the first id after the vocabulary and below the added tokens at 300, so no token has
  // it. Unlike a cut character it is an error, and the message names the id.
  EXPECT_THAT([&] { tokenizer->decode({265}); }, ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("265")));
  // The byte FF never occurs in UTF-8. Encoding refuses such text, whereas decoding replaces the
  // broken bytes.
  EXPECT_THAT([&] { tokenizer->encode_ids("a\xFF"); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("not valid UTF-8")));
}

TEST(BpeTokenizer, PadsAndTruncatesAGroupOfTexts) {
  ScratchDir folder;
  // Here the end token is an object with a "content" key, the other form the config may use.
  const auto tokenizer = load_written(folder, small_tokenizer(), R"({"eos_token": {"content": "<|end|>"}})");
  EXPECT_EQ(tokenizer->eos_token(), "<|end|>");
  EXPECT_EQ(tokenizer->pad_token(), std::nullopt);
  // The options are a length limit, truncation and padding, in that order. Padding is asked for
  // while no padding token is set, so the call throws instead of choosing one.
  EXPECT_THAT([&] { tokenizer->encode({"hello", "hel"}, {std::nullopt, false, true}); },
              ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("no padding token")));
  // The padding token must already have an id; a text that isn't a token is refused and doesn't
  // extend the vocabulary.
  EXPECT_THAT([&] { tokenizer->set_pad_token("<nope>"); }, ::testing::Throws<std::invalid_argument>());

  tokenizer->set_pad_token(tokenizer->eos_token());
  // "hello" is one id and "hel" is two, so the width is two and the first row is filled on the
  // right with 300.
  const auto padded = tokenizer->encode({"hello", "hel"}, {std::nullopt, false, true});
  EXPECT_EQ(padded.at("input_ids").columns, 2u);
  EXPECT_THAT(padded.at("input_ids").values, ElementsAre(259, 300, 256, 'l'));
  EXPECT_THAT(padded.at("input_ids").row(0), ElementsAre(259, 300));
  // The end token doubles as padding here, so id 300 alone doesn't tell the two apart; the 0 in
  // the mask does.
  EXPECT_THAT(padded.at("attention_mask").values, ElementsAre(1, 0, 1, 1));

  // "hel lo" gives five ids and is cut to its first three. "hello" gives one and gets two padding
  // ids to reach the same width.
  const auto truncated = tokenizer->encode({"hel lo", "hello"}, {3, true, true});
  EXPECT_THAT(truncated.at("input_ids").values, ElementsAre(256, 'l', ' ', 259, 300, 300));
  EXPECT_THAT(truncated.at("attention_mask").values, ElementsAre(1, 1, 1, 1, 0, 0));
  // Rows of two ids and one can't form a table without padding, so the call throws.
  EXPECT_THAT([&] { tokenizer->encode({"hello", "hel"}, {std::nullopt, false, false}); },
              ::testing::Throws<std::invalid_argument>());
}

TEST(BpeTokenizer, SavedFolderLoadsTheSameTokenizer) {
  ScratchDir source, copy;
  auto tokenizer = small_tokenizer();
  tokenizer["normalizer"] = {{"type", "NFC"}};
  const auto original = load_written(source, tokenizer, R"({"model_max_length": 512, "eos_token": "<|end|>"})");
  // Set after loading and so not in the source folder; the reloaded tokenizer can know it only if
  // the save wrote it.
  original->set_pad_token("<|end|>!");
  original->save(copy.path());
  const auto reloaded = BpeTokenizer::load(copy.path());
  EXPECT_EQ(reloaded->pad_token(), "<|end|>!");
  EXPECT_EQ(reloaded->eos_token(), "<|end|>");
  // Again the highest id plus one, 301 + 1. The number of tokens would be smaller, because the ids
  // 265 to 299 are unused.
  EXPECT_EQ(reloaded->vocab_size(), 302);
  // One text that needs the merges, the NFC step and the longer added token, so losing any of them
  // in the save changes the ids.
  const std::string text = "hello e\xCC\x81 <|end|>!";
  EXPECT_EQ(reloaded->encode_ids(text), original->encode_ids(text));
  // A config key the save has no new value for is carried over to the new folder.
  EXPECT_EQ(Json::parse(read_all(copy / "tokenizer_config.json")).at("model_max_length"), 512);
}

struct BadFileCase {
  const char* name;
  std::function<void(Json&)> change;
  // A part of the expected message, not the whole of it.
  const char* message;
};

TEST(BpeTokenizer, RefusesKindsItDoesNotRead) {
  // Each case turns on one feature the tokenizer doesn't implement. Loading stops there, because
  // passing over such a setting would give ids that differ from those the model was trained on,
  // without any sign of it.
  const std::vector<BadFileCase> cases = {
      {"model", [](Json& t) { t["model"]["type"] = "WordPiece"; }, "tokenizer model \"WordPiece\" is not supported"},
      {"normalizer", [](Json& t) { t["normalizer"] = {{"type", "Lowercase"}}; }, "normalizer \"Lowercase\""},
      {"pre-tokenizer", [](Json& t) { t["pre_tokenizer"] = {{"type", "Whitespace"}}; }, "pre-tokenizer \"Whitespace\""},
      {"no ByteLevel", [](Json& t) { t["pre_tokenizer"] = nullptr; }, "no \"ByteLevel\" step"},
      {"decoder", [](Json& t) { t["decoder"] = {{"type", "WordPiece"}}; }, "decoder \"WordPiece\""},
      {"split behaviour", [](Json& t) { t["pre_tokenizer"]["pretokenizers"][0]["behavior"] = "MergedWithNext"; },
       "Split behavior \"MergedWithNext\""},
      {"added token option", [](Json& t) { t["added_tokens"][0]["lstrip"] = true; }, "added_tokens[0].lstrip"},
      {"byte fallback", [](Json& t) { t["model"]["byte_fallback"] = true; }, "model.byte_fallback"},
      {"a step after ByteLevel",
       [](Json& t) {
         auto& steps = t["pre_tokenizer"]["pretokenizers"];
         // Puts ByteLevel first. A Split after it would match against byte symbols instead of the
         // text its expression was written for.
         std::swap(steps[0], steps[1]);
       },
       "pre-tokenizer \"Split\" after \"ByteLevel\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir folder;
    auto tokenizer = small_tokenizer();
    c.change(tokenizer);
    EXPECT_THAT([&] { load_written(folder, tokenizer); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr(c.message)));
  }
}

TEST(BpeTokenizer, RefusesMalformedFilesWithTheCause) {
  // Each case breaks one field, and the message must point to it, by index where it is in a list.
  // In "q z" both parts are tokens, but the result "qz" is not, so the merge has no id to produce.
  // Byte 0x71 is the "q" that the case erases.
  const std::vector<BadFileCase> cases = {
      {"vocab id", [](Json& t) { t["model"]["vocab"]["he"] = "256"; }, "model.vocab[\"he\"] must be a token id"},
      {"negative id", [](Json& t) { t["model"]["vocab"]["he"] = -1; }, "must be a token id"},
      {"vocab kind", [](Json& t) { t["model"]["vocab"] = Json::array(); }, "model.vocab must be an object"},
      {"merge of three", [](Json& t) { t["model"]["merges"][0] = "h e l"; }, "model.merges[0] must be two tokens"},
      {"merge list", [](Json& t) { t["model"]["merges"][1] = Json::array({"l"}); }, "model.merges[1] must be"},
      {"merge of unknown tokens", [](Json& t) { t["model"]["merges"].push_back("q z"); }, "not in the vocabulary"},
      {"missing byte", [](Json& t) { t["model"]["vocab"].erase("q"); }, "no token for byte 0x71"},
      {"bad expression", [](Json& t) { t["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(a"; },
       "not a valid regular expression"},
      {"no model", [](Json& t) { t.erase("model"); }, "has no \"model\""},
      {"added token content", [](Json& t) { t["added_tokens"][0]["content"] = 5; }, "added_tokens[0].content must be"},
      {"whole file", [](Json& t) { t = Json::array(); }, "must hold a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir folder;
    auto tokenizer = small_tokenizer();
    c.change(tokenizer);
    // The file name is checked along with the cause, since a folder holds two files that could be
    // at fault.
    EXPECT_THAT([&] { load_written(folder, tokenizer); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    ::testing::AllOf(HasSubstr("tokenizer.json: "), HasSubstr(c.message))));
  }
}

TEST(BpeTokenizer, RefusesBrokenFilesAndRolesNamingTheFile) {
  ScratchDir folder;
  // The folder is still empty, so this is the case of an absent file; the next write adds one that
  // stops in the middle of an object.
  EXPECT_THAT([&] { BpeTokenizer::load(folder.path()); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("tokenizer.json missing")));
  folder.write("tokenizer.json", R"({"model": {"type": "BPE", "vocab": {)");
  EXPECT_THAT([&] { BpeTokenizer::load(folder.path()); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("tokenizer.json: not valid JSON")));
  // tokenizer.json is valid in all of these, so the config alone can make the load fail. "</s>" is
  // correct in form but isn't a token of this vocabulary.
  for (const auto& [config, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"eos_token": 3})", "eos_token must be a string or an object"},
           {R"({"pad_token": {"text": "x"}})", "has no \"content\""},
           {R"({"eos_token": "</s>"})", "eos_token \"</s>\" is not a token"},
           {R"(["eos_token"])", "must hold a JSON object"},
           {"{", "not valid JSON"}}) {
    SCOPED_TRACE(config);
    EXPECT_THAT([&] { load_written(folder, small_tokenizer(), config); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    ::testing::AllOf(HasSubstr("tokenizer_config.json: "), HasSubstr(message))));
  }
}

// `inner` wrapped in `levels` steps of kind "Sequence", written as text: a value this deep
// cannot go through the library's own writer, which recurses once per level.
std::string nested_sequences(const std::string& list_key, std::size_t levels,
                             const std::string& inner) {
  std::string text;
  // Each level opens an object and a list, so it adds two levels of JSON nesting, not one. The
  // second loop closes them in the opposite order.
  for (std::size_t level = 0; level < levels; ++level)
    text += R"({"type": "Sequence", ")" + list_key + R"(": [)";
  text += inner;
  for (std::size_t level = 0; level < levels; ++level) text += "]}";
  return text;
}

// tokenizer.json with its "normalizer" and "pre_tokenizer" written as given.
std::string tokenizer_text(const std::string& normalizer, const std::string& pre_tokenizer) {
  auto tokenizer = small_tokenizer();
  // Placeholder texts go through the writer in place of the steps. They are then replaced together
  // with their quotes, so what lands there is JSON and not a string holding JSON.
  tokenizer["normalizer"] = "@normalizer@";
  tokenizer["pre_tokenizer"] = "@pre_tokenizer@";
  auto text = tokenizer.dump();
  text.replace(text.find(R"("@normalizer@")"), std::string_view(R"("@normalizer@")").size(),
               normalizer);
  text.replace(text.find(R"("@pre_tokenizer@")"), std::string_view(R"("@pre_tokenizer@")").size(),
               pre_tokenizer);
  return text;
}

TEST(BpeTokenizer, StepsNestedFarPastRealTokenizersAreRefusedNamingTheFile) {
  // There is no Split step around this one, so it has to split the text with its own expression.
  const std::string byte_level =
      R"({"type": "ByteLevel", "add_prefix_space": false, "use_regex": true})";
  const std::string nfc = R"({"type": "NFC"})";
  // Real tokenizers nest a Sequence or two; the reader once recursed once per level and
  // overflowed its stack near 60,000.
  ScratchDir nested;
  // Three levels must still load and give the usual ids, so the bound doesn't refuse harmless
  // nesting.
  nested.write("tokenizer.json", tokenizer_text(nested_sequences("normalizers", 3, nfc),
                                                nested_sequences("pretokenizers", 3, byte_level)));
  EXPECT_EQ(BpeTokenizer::load(nested.path())->encode_ids("he"), Ids{256});

  // For the case just past the bound, 50 sequences make 100 levels, and the file's outer object
  // and the innermost step make it 102. The config case nests a key that has no meaning to the
  // tokenizer; it is refused as well, since the save writes the config back.
  const struct {
    const char* name;
    std::string tokenizer;
    std::string config;
    const char* file;
  } cases[] = {
      {"normalizers", tokenizer_text(nested_sequences("normalizers", 60000, nfc), byte_level), "{}",
       "/tokenizer.json: "},
      {"pre-tokenizers",
       tokenizer_text("null", nested_sequences("pretokenizers", 60000, byte_level)), "{}",
       "/tokenizer.json: "},
      {"just past the bound",
       tokenizer_text("null", nested_sequences("pretokenizers", 50, byte_level)), "{}",
       "/tokenizer.json: "},
      {"a config written back on save", tokenizer_text("null", byte_level),
       R"({"extra": )" + std::string(60000, '[') + std::string(60000, ']') + "}",
       "/tokenizer_config.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir folder;
    // Written as text, because load_written takes a parsed value and would send it through the
    // recursive writer.
    folder.write("tokenizer.json", c.tokenizer);
    folder.write("tokenizer_config.json", c.config);
    EXPECT_THAT([&] { BpeTokenizer::load(folder.path()); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::AllOf(
                    HasSubstr(c.file),
                    HasSubstr("nests deeper than 100 levels, which no model file does"))));
  }
}

}  // namespace
}  // namespace ravik::finetuning::stack
