#pragma once
// Parsing Python source (3.8 to 3.14, as CPython 3.14 reads it) into a syntax tree that
// matches its ast.parse.

#include <string>
#include <string_view>

#include "ravik/base/errors.h"
#include "ravik/python/syntax_tree.h"

namespace ravik::python {

// Source that CPython 3.14's ast.parse would refuse. what() reads like Python's str() of the
// error: "<message> (<unknown>, line <n>)".
class SyntaxError : public InvalidValueError {
 public:
  SyntaxError(std::string message, int lineno);
  const std::string& message() const noexcept { return message_; }
  int lineno() const noexcept { return lineno_; }
  const char* kind() const noexcept override { return "SyntaxError"; }

 private:
  std::string message_;
  int lineno_;
};

// Parses the UTF-8 text of one module. Line endings may be "\n", "\r\n" or a lone "\r".
// Throws SyntaxError for anything ast.parse would reject with SyntaxError or ValueError
// (invalid UTF-8, NUL bytes).
Tree parse(std::string_view source);

}  // namespace ravik::python
