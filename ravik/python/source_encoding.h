#pragma once
// The text of a Python source file, decoded from its bytes as CPython decodes them.

#include <string>
#include <string_view>

namespace ravik::python {

// UTF-8, unless a coding declaration (`# -*- coding: latin-1 -*-`) on the first line, or on the
// second after a first that holds only a comment or blanks, names another encoding; that one is
// read through ICU's converters. A UTF-8 byte-order mark is kept (as U+FEFF). Returns the text in
// UTF-8; bytes it cannot decode raise DecodeError, whose message says why ("unknown encoding:
// nope", "encoding problem: iso-8859-1 with BOM", or which byte fails at which offset).
std::string decode_source(std::string bytes);

}  // namespace ravik::python
