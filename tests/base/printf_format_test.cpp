/*
 * Checks printf-style formatting and Python-like str and repr text, using goldens for JSON values
 * and literal expectations for native C++ arguments. The goldens are read once and shared by the
 * tests. Odd input must still give text, since format_printf is expected not to throw on it.
 */
#include "ravik/base/printf_format.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "tests/base/base_fixture.h"

namespace ravik {
namespace {

using testing_support::load_base_fixture;

const Json& printf_fixture() {
  static const Json fixture = load_base_fixture("printf.json");
  return fixture;
}

TEST(PrintfFormat, MatchesPythonPercentOperator) {
  for (const Json& c : printf_fixture()["format"]) {
    std::vector<FormatArg> args;
    for (const Json& a : c["args"]) args.emplace_back(a);
    EXPECT_EQ(format_printf(c["message"].get<std::string>(), args), c["result"].get<std::string>())
        << c["message"] << " % " << c["args"];
  }
}

TEST(PrintfFormat, NativeArgumentsFormatLikeTheirPythonValues) {
  const std::runtime_error failure("disk full");
  const char* none = nullptr;
  // A null C string prints as None and an exception prints its what() text. The last argument is
  // the lowest 64-bit value, whose magnitude does not fit in a signed 64-bit integer.
  EXPECT_EQ(format_printf("%s|%s|%d|%s|%s|%s|%d",
                          {std::string("text"), std::string_view("view"), 42u, 2.5, none, failure,
                           std::numeric_limits<long long>::min()}),
            "text|view|42|2.5|None|disk full|-9223372036854775808");
  // This is the largest unsigned 64-bit value; passing it through a signed type would print -1.
  EXPECT_EQ(format_printf("%s", {FormatArg(Json(18446744073709551615ull))}), "18446744073709551615");
}

TEST(PrintfFormat, WithoutArgumentsTheMessageIsUntouched) {
  // An empty argument list turns formatting off altogether, so even "%%" keeps both signs.
  EXPECT_EQ(format_printf("50% done %s %d %%", {}), "50% done %s %d %%");
}

TEST(PrintfFormat, NeverThrowsOnOddInput) {
  EXPECT_EQ(format_printf("%s", {std::string("bad \xff utf-8")}), "bad \xff utf-8");
  // A stray byte counts as one character: precision 1 keeps the first of two, and width 3 puts two
  // spaces before a single one.
  EXPECT_EQ(format_printf("%.1s|%3s", {std::string("\xff\xfe"), std::string("\xff")}), "\xff|  \xff");
  // A width this large is not carried out; the message comes back as written with the argument
  // appended after a space.
  EXPECT_EQ(format_printf("%999999999d", {1}), "%999999999d 1");
}

TEST(PythonText, StrAndReprMatchPython) {
  for (const Json& c : printf_fixture()["str_repr"]) {
    EXPECT_EQ(python_str(c["value"]), c["str"].get<std::string>()) << c["value"];
    EXPECT_EQ(python_repr(c["value"]), c["repr"].get<std::string>()) << c["value"];
  }
}

// Undecodable bytes show as Python shows undecodable file names.
TEST(PythonText, ReprOfBytesThatAreNotUtf8) {
  // The byte 0xff becomes the lone surrogate 0xDC00 + 0xFF = 0xDCFF, written as an escape.
  EXPECT_EQ(python_repr(Json("a\xff")), "'a\\udcff'");
}

}  // namespace
}  // namespace ravik
