#pragma once
// The log module every component logs through. Records go to LOG_DIR/ravik.log at LOG_LEVEL and
// above in the LOG_FORMAT layout, each with its call's source line, the values they quote with
// control characters escaped ("\n", "\x1b"); the file is rotated by size. When it cannot be
// used, one stderr line says so and warnings and errors follow there. Logging calls never throw.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravik/base/printf_format.h"

namespace ravik::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40 };

struct Record {
  Level level;
  std::string logger;   // the logger's name, e.g. "ravik.db.store_gateway"
  std::string message;  // after printf formatting
  std::string exception;  // "<kind>: <message>" of the handled error for error_exc, else empty
  long line = 0;          // source line of the logging call
};

// A log message together with the line of the call that logs it: the default argument is
// evaluated where the caller's text is converted, that is at the call site. (__builtin_LINE
// rather than std::source_location, which the clang of the fuzz build cannot give.)
struct Message {
  Message(const char* text, long line = __builtin_LINE()) : text(text), line(line) {}
  Message(std::string_view text, long line = __builtin_LINE()) : text(text), line(line) {}
  Message(const std::string& text, long line = __builtin_LINE()) : text(text), line(line) {}
  std::string_view text;
  long line;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // A record nobody would see (below the level and no capture listening) is dropped before
  // its arguments are turned into text: debug records quote whole sources and replies.
  template <class... A> void debug(Message msg, const A&... a) const { log(Level::Debug, msg, false, a...); }
  template <class... A> void info(Message msg, const A&... a) const { log(Level::Info, msg, false, a...); }
  template <class... A> void warning(Message msg, const A&... a) const { log(Level::Warning, msg, false, a...); }
  template <class... A> void error(Message msg, const A&... a) const { log(Level::Error, msg, false, a...); }
  // error(..., exc_info=True): attaches the exception currently being handled.
  template <class... A> void error_exc(Message msg, const A&... a) const { log(Level::Error, msg, true, a...); }
  // Whether a record at `level` would be written or captured: for an argument that is costly to
  // compute, which the call itself would compute whether the record is dropped or not.
  static bool enabled_for(Level level) noexcept { return wanted(level); }

 private:
  template <class... A>
  void log(Level level, Message msg, bool with_exception, const A&... a) const {
    if (wanted(level)) emit(level, msg, {FormatArg(a)...}, with_exception);
  }
  static bool wanted(Level level) noexcept;
  void emit(Level level, Message msg, std::vector<FormatArg> args, bool with_exception) const noexcept;
  std::string name_;
};

std::shared_ptr<Logger> getLogger(const std::string& name);

// The file that records go to, for pointing the user at it; nullopt when records go to
// standard error because the file cannot be opened.
std::optional<std::string> file_path();

// Where and how records are written to the log file: LOG_DIR, LOG_LEVEL, LOG_FORMAT and
// LOG_DATE_FORMAT, normally taken from the configuration at the first record.
struct FileSettings {
  std::string dir;
  std::string level;
  std::string format;
  std::string date_format;
  // Past this size ravik.log moves aside as ravik.1.log (older ones up by one, the oldest of
  // `files_kept` dropped), so the folder stays bounded across runs.
  std::size_t max_file_bytes = 20 * 1024 * 1024;
  std::size_t files_kept = 3;
  // Who set `format` and `date_format` ("set by '<file>'"), for the line that refuses it; may
  // be empty.
  std::string format_origin{};
  std::string date_format_origin{};
};

// Bounds of a record's layout, so that no setting makes each record huge. A layout that asks
// for a wider field (width or precision; a number too large to read counts as wider), for more
// fields, or for more bytes before any value is put in (its own text, the field widths, and the
// date for each date field) is refused with one stderr line naming LOG_FORMAT and
// `format_origin`, and the default layout is used instead. A date format longer than
// kMaxDateBytes, or writing a longer date, is refused the same way for the default date format.
inline constexpr std::size_t kMaxFieldWidth = 4096;
inline constexpr std::size_t kMaxLayoutFields = 64;
inline constexpr std::size_t kMaxLayoutBytes = 16384;
inline constexpr std::size_t kMaxDateBytes = 256;

// One record in a Python-logging-style layout: "%(name)s", "%(levelname)s", "%(message)s",
// "%(asctime)s" and "%(lineno)d" (the line of the logging call) with optional flags,
// width and precision, and "%%". An attached exception follows the line after a newline.
// Unknown placeholders stay as written. A width or precision beyond kMaxFieldWidth counts as
// kMaxFieldWidth + 1.
std::string render(std::string_view format, const Record& record, std::string_view asctime);

// While alive, the log file follows `settings` instead of the configuration (tests); the
// earlier destination comes back afterwards.
class ScopedFileSettings {
 public:
  explicit ScopedFileSettings(FileSettings settings);
  ~ScopedFileSettings();
  ScopedFileSettings(const ScopedFileSettings&) = delete;
  ScopedFileSettings& operator=(const ScopedFileSettings&) = delete;
};

// Records every log record (all levels) while alive; for tests.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  // Formatted messages only, optionally at one level.
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(Level level) const;
  bool contains(std::string_view needle) const;  // in any message or exception text
  void clear();

 private:
  friend void deliver_to_captures(const Record&);
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace ravik::log
