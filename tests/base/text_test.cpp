/*
 * Checks the UTF-8 text functions: whitespace, splitting, case mapping, slicing, decoding,
 * newlines and whole-file reading and writing. Where Python defines the answer, the expected
 * values come from a JSON fixture that is loaded once. Two tests walk the entire code point range
 * instead of sampling it. Literal byte strings cover malformed input, where some functions keep
 * stray bytes and others throw DecodeError.
 */
#include "ravik/base/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "ravik/base/errors.h"
#include "tests/base/base_fixture.h"
#include "tests/support/scratch_dir.h"

namespace ravik::text {
namespace {

using testing_support::load_base_fixture;
using testing_support::ScratchDir;

const Json& text_fixture() {
  static const Json fixture = load_base_fixture("text.json");
  return fixture;
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  // Two digits make one byte, so "c3a9" gives the bytes C3 and A9. The input needs an even number
  // of hex digits; stoi throws where it finds no digit.
  for (std::size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

TEST(TextWhitespace, IsPythonSpaceForEveryCodePoint) {
  std::set<char32_t> spaces;
  for (const Json& cp : text_fixture()["spaces"]) spaces.insert(cp.get<char32_t>());
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // ASSERT ends the test at the first mismatch, which avoids up to 1114112 failure messages.
    ASSERT_EQ(is_python_space(cp), spaces.count(cp) == 1) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(TextWhitespace, StripAndSplitMatchPython) {
  for (const Json& c : text_fixture()["strip"]) {
    const std::string input = c["input"].get<std::string>();
    SCOPED_TRACE(input);
    EXPECT_EQ(strip(input), c["strip"].get<std::string>());
    EXPECT_EQ(lstrip(input), c["lstrip"].get<std::string>());
    EXPECT_EQ(rstrip(input), c["rstrip"].get<std::string>());
    EXPECT_EQ(split_whitespace(input), c["split"].get<std::vector<std::string>>());
  }
}

// Only whole whitespace code points go: stray bytes, and continuation bytes that merely look
// like the tail of U+00A0, stay where they are.
TEST(TextWhitespace, StripKeepsBytesThatAreNotWhitespace) {
  EXPECT_EQ(strip(" \xff "), "\xff");
  EXPECT_EQ(rstrip("x\xa0"), "x\xa0");
  EXPECT_EQ(rstrip("x\xc2\xa0"), "x");
  // Only the real space separates: the stray A0 byte stays attached to the "a".
  EXPECT_EQ(split_whitespace("a\xa0 b"), (std::vector<std::string>{"a\xa0", "b"}));
}

TEST(TextWhitespace, StripCharsRemovesAnyListedCodePoint) {
  // The listed characters count as a set, in whatever order they occur. «, » and ¡ all begin with
  // the byte C2 in UTF-8, so the comparison has to be made on whole code points.
  EXPECT_EQ(strip_chars("«¡hola!»", "«»!¡"), "hola");
  // Only the ends are trimmed, and an empty list of characters, as in the next check, removes
  // nothing.
  EXPECT_EQ(strip_chars("xxyx", "x"), "y");
  EXPECT_EQ(strip_chars("abc", ""), "abc");
}

TEST(TextSplit, SeparatorMatchesPython) {
  for (const Json& c : text_fixture()["split_sep"]) {
    EXPECT_EQ(split(c["input"].get<std::string>(), c["sep"].get<std::string>()),
              c["result"].get<std::vector<std::string>>());
  }
  // An empty separator has no meaningful split and is refused, as Python refuses it.
  EXPECT_THROW(split("abc", ""), InvalidValueError);
}

TEST(TextCase, LowerAndUpperMatchPython) {
  for (const Json& c : text_fixture()["case"]) {
    const std::string input = c["input"].get<std::string>();
    SCOPED_TRACE(input);
    EXPECT_EQ(lower(input), c["lower"].get<std::string>());
    EXPECT_EQ(upper(input), c["upper"].get<std::string>());
  }
}

// Every code point on its own. Characters newer than the Unicode version the goldens were made
// with are skipped: the two sides simply know different alphabets.
TEST(TextCase, EveryCodePointMapsAsInPython) {
  std::map<char32_t, std::pair<std::string, std::string>> mapped;
  // Rows hold a code point, its lower case and its upper case. The results are strings because one
  // character can map to several.
  for (const Json& row : text_fixture()["case_map"]) {
    mapped[row[0].get<char32_t>()] = {row[1].get<std::string>(), row[2].get<std::string>()};
  }
  UVersionInfo golden_version;
  u_versionFromString(golden_version, text_fixture()["unicode_version"].get<std::string>().c_str());
  int checked = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates have no UTF-8 form, and from_code_point throws on them.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(cp), age);
    if (std::memcmp(age, golden_version, sizeof age) > 0) continue;
    const std::string ch = from_code_point(cp);
    const auto found = mapped.find(cp);
    // A code point without a row is expected to map to itself in both directions.
    const std::string want_lower = found == mapped.end() ? ch : found->second.first;
    const std::string want_upper = found == mapped.end() ? ch : found->second.second;
    ASSERT_EQ(lower(ch), want_lower) << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(upper(ch), want_upper) << std::hex << static_cast<unsigned>(cp);
    ++checked;
  }
  // Fails if the skips above leave too few code points for the test to mean much.
  EXPECT_GT(checked, 100000);
}

TEST(TextCodePoints, SliceAndLengthMatchPython) {
  const Json& table = text_fixture()["slice"];
  const std::string input = table["input"].get<std::string>();
  EXPECT_EQ(length(input), table["length"].get<std::size_t>());
  // Null stands for a bound left out, as in s[:3], and becomes nullopt; it must not turn into 0,
  // which as a stop would give an empty slice.
  const auto bound = [](const Json& v) { return v.is_null() ? std::nullopt : std::optional<long>(v.get<long>()); };
  for (const Json& c : table["cases"]) {
    EXPECT_EQ(slice(input, bound(c["start"]), bound(c["stop"])), c["result"].get<std::string>())
        << c["start"] << ":" << c["stop"];
  }
}

TEST(TextCodePoints, RoundTripAndRefusals) {
  // The four characters take one, two, three and four bytes in UTF-8, so each encoded length makes
  // the round trip.
  const std::string text = "a\u00e9\u65e5\U0001F600";
  EXPECT_EQ(to_u32(text), U"a\u00e9\u65e5\U0001F600");
  EXPECT_EQ(from_u32(to_u32(text)), text);
  // 0xD800 is the first surrogate and 0x110000 is one past the last code point.
  EXPECT_THROW(from_code_point(0xD800), InvalidValueError);
  EXPECT_THROW(from_code_point(0x110000), InvalidValueError);
  EXPECT_THROW(length("\xff"), DecodeError);
  // The text ends in the middle of a two-byte character; the valid "ok" before it does not save
  // the call.
  EXPECT_THROW(upper("ok\xc3"), DecodeError);
}

TEST(TextUtf8, StrictDecodingMatchesPython) {
  for (const Json& c : text_fixture()["utf8"]) {
    const std::string bytes = from_hex(c["hex"].get<std::string>());
    SCOPED_TRACE(c["hex"].get<std::string>());
    if (c["error"].is_null()) {
      EXPECT_TRUE(is_valid_utf8(bytes));
      EXPECT_NO_THROW(require_utf8(bytes));
      continue;
    }
    EXPECT_FALSE(is_valid_utf8(bytes));
    try {
      require_utf8(bytes);
      ADD_FAILURE() << "accepted";
    } catch (const DecodeError& e) {
      // The full wording is compared, so the position and reason in the message must match
      // Python's as well.
      EXPECT_EQ(std::string(e.what()), c["error"].get<std::string>());
    }
  }
}

TEST(TextUtf8, DecodeNextStepsOverOneCodePoint) {
  // The first four bytes encode U+1F600, so the position goes from 0 to 4 and then past "x" to 5.
  // The last byte is invalid: the result is empty and the position stays at 5, so a loop over
  // damaged text has to step past such a byte itself.
  const std::string bytes = "\xf0\x9f\x98\x80x\xff";
  std::size_t pos = 0;
  EXPECT_EQ(decode_next(bytes, pos), std::optional<char32_t>(0x1F600));
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(decode_next(bytes, pos), std::optional<char32_t>('x'));
  EXPECT_EQ(decode_next(bytes, pos), std::nullopt);
  EXPECT_EQ(pos, 5u);
}

TEST(TextNewlines, UniversalNewlinesMatchPython) {
  for (const Json& c : text_fixture()["newlines"]) {
    EXPECT_EQ(normalize_newlines(c["input"].get<std::string>()), c["result"].get<std::string>());
  }
}

TEST(TextFiles, ReadsWholeFileWithUniversalNewlinesAndKeepsBom) {
  ScratchDir dir;
  // Long enough that reading through a small buffer takes many rounds. The tail has one "\r\n" and
  // a lone "\r" as the very last byte, where no following character can settle which kind it is.
  std::string big(200000, 'x');
  big += "\r\nend\r";
  const std::string path = dir.write("big.txt", "\xEF\xBB\xBF" + big);
  std::string expected(200000, 'x');
  // The three bytes of the byte order mark stay in the text, as with Python's plain utf-8 codec.
  EXPECT_EQ(read_text_file(path), "\xEF\xBB\xBF" + expected + "\nend\n");
}

TEST(TextFiles, ReadFailuresAreWordedAsPython) {
  ScratchDir dir;
  const std::string missing = dir / "missing.txt";
  try {
    read_text_file(missing);
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + missing + "'");
  }
  try {
    // On Linux a folder can be opened for reading and only the read fails, with error 21, so
    // failures after the open have to be reported too.
    read_text_file(dir.path());
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 21] Is a directory: '" + dir.path() + "'");
  }
  const std::string bad = dir.write("bad.txt", "ok\n\xff");
  try {
    read_text_file(bad);
    FAIL() << "no error";
  } catch (const DecodeError& e) {
    // "ok" and the newline fill positions 0 to 2. This message carries no file name.
    EXPECT_EQ(std::string(e.what()), "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte");
  }
}

TEST(TextFiles, WriteReplacesContentAndReportsFailures) {
  ScratchDir dir;
  const std::string path = dir / "out.txt";
  write_text_file(path, "a much longer first text");
  // The second text is shorter, so leftovers of the first would show if the file were not
  // truncated.
  write_text_file(path, "short\r\n");
  // Binary mode reads the bytes as stored, which shows that writing leaves "\r\n" alone although
  // reading normalizes it.
  std::ifstream in(path, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(raw, "short\r\n");
  EXPECT_THROW(write_text_file(dir / "no/such/folder.txt", "x"), FileNotFoundError);
}

TEST(TextReplace, ReplacesEveryOccurrenceLeftToRight) {
  // Matches do not overlap: the search resumes after each one, so "aaaa" holds "aa" at 0 and 2 and
  // gives "bb".
  EXPECT_EQ(replace_all("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(replace_all("x.y.z", ".", "::"), "x::y::z");
  // Unlike Python, which would insert the new text around each character, an empty search text is
  // refused.
  EXPECT_THROW(replace_all("abc", "", "-"), InvalidValueError);
}

}  // namespace
}  // namespace ravik::text
