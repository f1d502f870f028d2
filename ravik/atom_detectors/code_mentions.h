#pragma once
// A quick look at Python source for words used as code, without parsing it.

#include <initializer_list>
#include <string_view>

namespace ravik::atom_detectors {

// Whether any of `words` occurs in the code of ASCII Python source, read as Python 3.11 reads
// it: not in comments, nor in string literals, except f-strings, whose replacement fields are
// code. A word inside a longer identifier counts too. Source that cannot be followed to its
// end (an unterminated string) counts as mentioning them.
bool code_mentions(std::string_view source, std::initializer_list<std::string_view> words);

}  // namespace ravik::atom_detectors
