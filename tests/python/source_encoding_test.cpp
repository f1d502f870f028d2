/*
 * Checks how raw source bytes become UTF-8 text before parsing. decode_source picks the encoding
 * from a byte-order mark or a coding comment in the first two lines, and falls back to UTF-8. It
 * either returns the converted text or throws a DecodeError whose message is compared in full. The
 * last test passes its result on to parse, because node columns depend on the converted bytes.
 */
#include "ravik/python/source_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/python/parser.h"
#include "ravik/python/syntax_tree.h"

namespace ravik::python {
namespace {

struct Decoded {
  std::string bytes;
  std::string text;  // what CPython 3.14 reads
};

TEST(PythonSourceEncoding, CodingDeclarationsAreReadAsCpythonReadsThem) {
  // Only the encoding changes: the coding comment stays as written and \r\n is kept, so line
  // endings are not normalised at this step.
  const std::vector<Decoded> cases = {
      {"# -*- coding: latin-1 -*-\nx = '\xFC'\n", "# -*- coding: latin-1 -*-\nx = '\xC3\xBC'\n"},
      {"#!/usr/bin/python\n# coding: latin-1\nx = '\xFC'\n",
       "#!/usr/bin/python\n# coding: latin-1\nx = '\xC3\xBC'\n"},
      {"  #coding=cp1252\r\nx = '\x80'\r\n", "  #coding=cp1252\r\nx = '\xE2\x82\xAC'\r\n"},
      {"# vim: set fileencoding=euc-jp :\nx = '\xA4\xA2'\n",
       "# vim: set fileencoding=euc-jp :\nx = '\xE3\x81\x82'\n"},
      {"#coding:latin_1\n\xFF", "#coding:latin_1\n\xC3\xBF"},
      // UTF-8 by any of its names, with or without a byte-order mark (which stays)
      {"\xEF\xBB\xBF# coding: utf-8\nx = '\xC3\xBC'\n",
       "\xEF\xBB\xBF# coding: utf-8\nx = '\xC3\xBC'\n"},
      {"# coding: UTF_8\nx = 1\n", "# coding: UTF_8\nx = 1\n"},
      {"", ""},
  };
  for (const Decoded& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(decode_source(c.bytes), c.text);
  }
}

TEST(PythonSourceEncoding, UndecodableSourcesSayWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x = '\xFC'\n", "'utf-8' codec can't decode byte 0xfc in position 5: invalid start byte"},
      // only the first two lines may declare, the second only after a comment or blank line
      {"x = 1\n# coding: latin-1\nx = '\xFC'\n",
       "'utf-8' codec can't decode byte 0xfc in position 29: invalid start byte"},
      {"\n\n# coding: latin-1\n'\xFC'\n",
       "'utf-8' codec can't decode byte 0xfc in position 21: invalid start byte"},
      {"x = 1  # coding: latin-1\n'\xFC'\n",
       "'utf-8' codec can't decode byte 0xfc in position 26: invalid start byte"},
      {"# coding: ascii\nx = '\xFC'\n", "'ascii' codec can't decode byte 0xfc in position 21"},
      {"# coding: nope\nx = 1\n", "unknown encoding: nope"},
      {"\xEF\xBB\xBF# coding: latin-1\nx = 1\n", "encoding problem: iso-8859-1 with BOM"},
  };
  for (const auto& [bytes, message] : cases) {
    SCOPED_TRACE(bytes);
    try {
      decode_source(bytes);
      ADD_FAILURE() << "decoded";
    } catch (const DecodeError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

// Positions count the UTF-8 bytes of the decoded text, as CPython's do.
TEST(PythonSourceEncoding, PositionsFollowTheDecodedText) {
  const Tree tree = parse(decode_source("# coding: latin-1\nx = '\xFC\xFC'; y = 1\n"));
  std::vector<std::pair<int, int>> constants;
  for (const Node& node : tree.walk()) {
    if (node.kind() == Kind::Constant)
      constants.emplace_back(node.col_offset(), node.end_col_offset());
  }
  // Each \xFC grows to two bytes in UTF-8, so the string spans 1 + 4 + 1 = 6 bytes from column 4
  // to 10, and the 1 after it moves to column 16. Counted in the Latin-1 input, the string would
  // end at 8.
  EXPECT_EQ(constants, (std::vector<std::pair<int, int>>{{4, 10}, {16, 17}}));
}

}  // namespace
}  // namespace ravik::python
