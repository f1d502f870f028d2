#pragma once
// A quick look at Python source for words used as code, without parsing it.

#include <initializer_list>
#include <string_view>

namespace ravik::atom_detectors {

// Whether any of `words` occurs in the code of ASCII Python source, read with the tokens of
// Python 3.14: not in comments, nor in string literals, except f- and t-strings, whose
// replacement fields are code (with strings of the same quotes and comments of their own). A
// word inside a longer identifier counts too. Source the tokenizer refuses (an unterminated
// string) counts as mentioning them.
bool code_mentions(std::string_view source, std::initializer_list<std::string_view> words);

}  // namespace ravik::atom_detectors
