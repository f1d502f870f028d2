/*
 * Compares the full text that format_table returns with literal tables, so a change in padding,
 * rules or line ends fails a test. Two layouts are covered: Grid draws a box with a rule after
 * each row, while Simple has one dashed line under the headings. Neither result ends in a newline.
 * A separate check covers display_width, the measure that column widths have to agree with.
 */
#include "ravik/console/table_format.h"

#include <gtest/gtest.h>

#include "ravik/base/errors.h"

namespace ravik::console {
namespace {

// Each rule is the column width plus two: src/b.py takes 8 columns, hence 10 dashes. Null gives a
// blank cell and leaves the Note column aligned left.
TEST(TableFormat, GridBoxesEveryRowAndAlignsNumbersRight) {
  const std::vector<std::vector<Json>> rows = {{"a.py", 12, nullptr}, {"src/b.py", 3, "ok"}};
  EXPECT_EQ(format_table(rows, {"File", "Line", "Note"}, TableLayout::Grid),
            "+----------+------+------+\n"
            "| File     | Line | Note |\n"
            "+==========+======+======+\n"
            "| a.py     |   12 |      |\n"
            "+----------+------+------+\n"
            "| src/b.py |    3 | ok   |\n"
            "+----------+------+------+");
}

TEST(TableFormat, SimpleLayoutUnderlinesHeadingsAndLeavesNoTrailingBlanks) {
  const std::vector<std::vector<Json>> rows = {{"Total atoms", 3}, {"Providers", "ollama, openai"}, {"Detectors", ""}};
  // For the empty last cell, both the padding of the first column and the two-blank gap must go,
  // so the line ends right after Detectors.
  EXPECT_EQ(format_table(rows, {"Metric", "Value"}, TableLayout::Simple),
            "Metric       Value\n"
            "-----------  --------------\n"
            "Total atoms  3\n"
            "Providers    ollama, openai\n"
            "Detectors");
}

TEST(TableFormat, WithoutRowsOnlyTheHeadingsAreDrawn) {
  EXPECT_EQ(format_table({}, {"Atom ID", "Line"}, TableLayout::Grid),
            "+---------+------+\n"
            "| Atom ID | Line |\n"
            "+=========+======+");
  EXPECT_EQ(format_table({}, {"Metric", "Value"}, TableLayout::Simple), "Metric  Value\n------  -----");
}

TEST(TableFormat, ValuesShowInTheirPythonTextForm) {
  const std::vector<std::vector<Json>> rows = {{true, 2.0, nullptr}, {false, 1e16, "x"}};
  // The booleans align left and the floats right. Column b is 5 wide because of 1e+16, so 2.0 gets
  // two blanks in front.
  EXPECT_EQ(format_table(rows, {"a", "b", "c"}, TableLayout::Simple),
            "a          b  c\n"
            "-----  -----  -\n"
            "True     2.0\n"
            "False  1e+16  x");
}

// Wide characters take two terminal columns and combining marks none, so borders stay aligned.
TEST(TableFormat, ColumnsAreMeasuredInTerminalColumns) {
  struct Case {
    std::string text;
    std::size_t width;
  };
  // The last literal is split because \xFFb would be read as one longer hex escape. Its stray byte
  // counts as one column, which makes 3.
  for (const Case& c : std::vector<Case>{{"plain", 5},
                                         {"日本語", 6},
                                         {"ｆｕｌｌ", 8},
                                         {"e\xCC\x81", 1},  // e + combining acute accent
                                         {"🧬", 2},
                                         {"a\xFF"
                                          "b",
                                          3}}) {  // a byte that is not UTF-8
    EXPECT_EQ(display_width(c.text), c.width) << c.text;
  }
  // 日本 is 6 bytes but 4 columns. With abcde setting the width to 5, it gets one blank of padding
  // before the border's own.
  EXPECT_EQ(format_table({{"日本"}, {"abcde"}}, {"Name"}, TableLayout::Grid),
            "+-------+\n"
            "| Name  |\n"
            "+=======+\n"
            "| 日本  |\n"
            "+-------+\n"
            "| abcde |\n"
            "+-------+");
}

TEST(TableFormat, ControlCharactersInACellAreShownEscaped) {
  // A newline would break the row; an escape sequence would command the terminal.
  const std::vector<std::vector<Json>> rows = {{"two\nlines.py", 1}, {"\x1b]0;title\x07.py", 2}};
  // Widths must be taken after escaping: the second name grows to 19 visible columns, so its rule
  // has 21 dashes.
  EXPECT_EQ(format_table(rows, {"File", "Line"}, TableLayout::Grid),
            "+---------------------+------+\n"
            "| File                | Line |\n"
            "+=====================+======+\n"
            "| two\\nlines.py       |    1 |\n"
            "+---------------------+------+\n"
            "| \\x1b]0;title\\x07.py |    2 |\n"
            "+---------------------+------+");
}

TEST(TableFormat, RowWithTheWrongNumberOfCellsIsRefused) {
  EXPECT_THROW(format_table({{"only one"}}, {"a", "b"}, TableLayout::Grid), InvalidValueError);
}

}  // namespace
}  // namespace ravik::console
