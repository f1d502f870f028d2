#pragma once
// The error kinds every module raises. Callers catch by kind; messages are shown to users as-is.

#include <stdexcept>
#include <string>

namespace ravik {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The kind's name as a user or a log line sees it (e.g. "ValueError").
  virtual const char* kind() const noexcept { return "Error"; }
};

#define RAVIK_ERROR_KIND(Name, KindText)                    \
  class Name : public Error {                               \
   public:                                                  \
    using Error::Error;                                     \
    const char* kind() const noexcept override { return KindText; } \
  };

RAVIK_ERROR_KIND(InvalidValueError, "ValueError")
RAVIK_ERROR_KIND(WrongTypeError, "TypeError")
RAVIK_ERROR_KIND(FileNotFoundError, "FileNotFoundError")
RAVIK_ERROR_KIND(DecodeError, "UnicodeDecodeError")
RAVIK_ERROR_KIND(DatabaseError, "sqlite3.Error")
RAVIK_ERROR_KIND(CommandError, "CommandError")
RAVIK_ERROR_KIND(NotImplementedError, "NotImplementedError")
RAVIK_ERROR_KIND(OsError, "OSError")

#undef RAVIK_ERROR_KIND

// A required key absent from a map. Its message is the key in single quotes, as Python's
// KeyError prints it (messages and logs quote it that way); key() holds the bare name.
class MissingKeyError : public Error {
 public:
  explicit MissingKeyError(std::string key) : Error("'" + key + "'"), key_(std::move(key)) {}
  const std::string& key() const noexcept { return key_; }
  const char* kind() const noexcept override { return "KeyError"; }

 private:
  std::string key_;
};

// A user interrupt (Ctrl-C). Deliberately not a std::exception, so handlers that catch
// every error never swallow it.
struct Interrupted {};

}  // namespace ravik
