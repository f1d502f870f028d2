/*
 * Turns a logging call into text and sends it to the rotating log file, or to standard error when
 * the file is out of use. A call first asks wanted(); emit() then formats the message once and
 * hands the record to the listening captures, then to the one Destination of the process. That
 * object reads and checks its settings at first need, filters by level, and opens the file only
 * when a record gets that far. Scoped settings swap its whole state in and out as a stack.
 */
#include "ravik/log.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <variant>

#include "ravik/base/clock.h"
#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/base/text.h"
#include "ravik/configuration.h"
#include "ravik/console/console.h"
#include "ravik/log_file.h"

namespace ravik::log {
namespace {

const char* level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
  }
  // Reached by a value that is no enumerator, such as the zero level of the blank Record{} with
  // which layout_refusal() tests a key.
  return "ERROR";
}

// LOG_LEVEL by name, case ignored; a name that is no level keeps the default, INFO.
int threshold_of(std::string_view level) {
  // The numbers match those of Level, so the two compare directly: " warn " becomes WARN, 30,
  // which drops Info at 20. CRITICAL and FATAL keep out even errors, at 40.
  static const std::map<std::string, int> levels = {
      {"DEBUG", 10}, {"INFO", 20}, {"WARN", 30}, {"WARNING", 30},
      {"ERROR", 40}, {"CRITICAL", 50}, {"FATAL", 50}};
  const auto found = levels.find(text::upper(text::strip(level)));
  return found == levels.end() ? 20 : found->second;
}

// "<kind>: <message>" of the exception being handled, or empty outside a handler; escaped like
// the arguments, since messages quote file names and server replies.
std::string describe_current_exception() {
  const auto current = std::current_exception();
  if (!current) return {};
  try {
    std::rethrow_exception(current);
  } catch (const Error& error) {
    return console::printable(std::string(error.kind()) + ": " + error.what());
  } catch (const std::exception& error) {
    return console::printable(std::string("exception: ") + error.what());
  } catch (...) {
    return "exception: unknown error";
  }
}

// Arguments carry outside text (file names, server replies, model output). With control
// characters escaped, one record stays one line and reading the log cannot steer a terminal.
std::vector<FormatArg> escaped(std::vector<FormatArg> args) {
  for (auto& arg : args) {
    if (arg.kind == FormatArg::Kind::Text) arg.text = console::printable(arg.text);
  }
  return args;
}

// ---- layout -------------------------------------------------------------------------------

struct Placeholder {
  std::string key;
  std::string flags;
  std::size_t width = 0;
  std::optional<std::size_t> precision;
  char conversion = 's';
  std::size_t length = 0;  // characters of the format the placeholder spans
};

// Saturates just past kMaxFieldWidth, so that no run of digits can overflow into a small width.
std::size_t read_number(std::string_view format, std::size_t& at) {
  std::size_t number = 0;
  while (at < format.size() && format[at] >= '0' && format[at] <= '9') {
    // "5000" runs 5, 50, 500 and then stops at 4097, where further digits leave it. Without digits
    // the result is 0 and `at` does not move.
    number = std::min(number * 10 + static_cast<std::size_t>(format[at] - '0'), kMaxFieldWidth + 1);
    ++at;
  }
  return number;
}

// "%(key)<flags><width>.<precision><conversion>" starting at `start` (the "%").
std::optional<Placeholder> parse_placeholder(std::string_view format, std::size_t start) {
  // "%(levelname)-8s" gives key levelname, flags "-", width 8, conversion s and length 15. On
  // nullopt the callers treat the % as plain text.
  std::size_t at = start + 1;
  if (at >= format.size() || format[at] != '(') return std::nullopt;
  const auto close = format.find(')', at);
  if (close == std::string_view::npos) return std::nullopt;
  Placeholder placeholder;
  placeholder.key = std::string(format.substr(at + 1, close - at - 1));
  at = close + 1;
  // Flags are taken before the width, so a leading 0 is the zero-fill flag and not a digit: "05"
  // is flag 0 with width 5.
  while (at < format.size() && std::string_view("-+ #0").find(format[at]) != std::string_view::npos) {
    placeholder.flags += format[at++];
  }
  placeholder.width = read_number(format, at);
  if (at < format.size() && format[at] == '.') {
    ++at;
    placeholder.precision = read_number(format, at);
  }
  if (at >= format.size() || (format[at] != 's' && format[at] != 'd')) return std::nullopt;
  placeholder.conversion = format[at++];
  placeholder.length = at - start;
  return placeholder;
}

std::string pad(std::string body, std::size_t width, bool left_justify, char fill = ' ') {
  const auto size = text::length(body);
  if (size >= width) return body;
  const std::string padding(width - size, fill);
  return left_justify ? body + padding : padding + body;
}

bool has_flag(const Placeholder& placeholder, char flag) {
  return placeholder.flags.find(flag) != std::string::npos;
}

std::string format_text(const Placeholder& placeholder, const std::string& value) {
  // The cut comes before the padding: "abcdef" with width 10 and precision 3 becomes "abc" with
  // seven spaces in front, or behind it under the flag "-".
  auto body = placeholder.precision
                  ? text::slice(value, 0, static_cast<long>(*placeholder.precision))
                  : value;
  return pad(std::move(body), placeholder.width, has_flag(placeholder, '-'));
}

// Sign and digits stay apart so that zeros can go between them: -42 with flag 0 and width 6 gives
// "-00042". The flag "-" overrides 0 and gives "-42" with three spaces behind.
std::string format_integer(const Placeholder& placeholder, long value) {
  std::string sign = value < 0                    ? "-"
                     : has_flag(placeholder, '+') ? "+"
                     : has_flag(placeholder, ' ') ? " "
                                                  : "";
  std::string digits = std::to_string(value < 0 ? -static_cast<long long>(value) : value);
  // Precision is a least number of digits here, not a cut: 42 with precision 4 becomes 0042.
  if (placeholder.precision && digits.size() < *placeholder.precision) {
    digits.insert(0, *placeholder.precision - digits.size(), '0');
  }
  // The width is compared with the sign first, because an unsigned 0 - 1 would wrap round to a
  // huge fill.
  if (has_flag(placeholder, '0') && !has_flag(placeholder, '-') && placeholder.width > sign.size()) {
    return sign + pad(std::move(digits), placeholder.width - sign.size(), false, '0');
  }
  return pad(sign + digits, placeholder.width, has_flag(placeholder, '-'));
}

using FieldValue = std::variant<std::string, long>;

// The one list of known keys: render_placeholder() and layout_refusal() both take nullopt to mean
// plain text, so a field added here is known to both.
std::optional<FieldValue> field_value(const std::string& key, const Record& record,
                                      std::string_view asctime) {
  if (key == "asctime") return std::string(asctime);
  if (key == "levelname") return std::string(level_name(record.level));
  if (key == "message") return record.message;
  if (key == "name") return record.logger;
  if (key == "lineno") return record.line;
  return std::nullopt;
}

std::optional<std::string> render_placeholder(const Placeholder& placeholder, const Record& record,
                                              std::string_view asctime) {
  const auto value = field_value(placeholder.key, record, asctime);
  if (!value) return std::nullopt;
  if (const auto* number = std::get_if<long>(&*value)) {
    return placeholder.conversion == 'd' ? format_integer(placeholder, *number)
                                         : format_text(placeholder, std::to_string(*number));
  }
  if (placeholder.conversion == 'd') return std::nullopt;
  return format_text(placeholder, std::get<std::string>(*value));
}

// Why records in `format` could grow past any use, or nullopt when they cannot: a field wider
// than kMaxFieldWidth, more than kMaxLayoutFields fields (each may repeat the whole message), or
// more than kMaxLayoutBytes of layout before any value (its text, the widths, and a date of
// `date_bytes` for each "%(asctime)s").
std::optional<std::string> layout_refusal(std::string_view format, std::size_t date_bytes) {
  // Adds up what a layout writes before its values: "%(levelname)-8s %(message)s" counts 8 for the
  // width, 1 for the space and 0 for the message, so 2 fields and 9 bytes.
  std::size_t fields = 0;
  std::size_t layout_bytes = 0;
  for (std::size_t at = 0; at < format.size();) {
    auto placeholder = format[at] == '%' ? parse_placeholder(format, at) : std::nullopt;
    // A placeholder of no field stays as written, as render() leaves it.
    if (placeholder && !field_value(placeholder->key, Record{}, "")) placeholder.reset();
    if (!placeholder) {
      // "%%" writes one character: counting it as two errs on the safe side.
      ++layout_bytes;
      ++at;
      continue;
    }
    if (placeholder->width > kMaxFieldWidth ||
        placeholder->precision.value_or(0) > kMaxFieldWidth) {
      return python_repr(std::string(format.substr(at, placeholder->length))) +
             " has a width or precision over " + std::to_string(kMaxFieldWidth);
    }
    ++fields;
    // The date is the one value whose size is known beforehand. A wider field already holds it, so
    // the larger of the two counts and not their sum.
    layout_bytes += std::max(placeholder->width, placeholder->key == "asctime" ? date_bytes : 0);
    at += placeholder->length;
  }
  if (fields > kMaxLayoutFields) {
    return "it has " + std::to_string(fields) + " fields, more than " +
           std::to_string(kMaxLayoutFields);
  }
  if (layout_bytes > kMaxLayoutBytes) {
    return "its records would take " + std::to_string(layout_bytes) +
           " bytes before any value, more than " + std::to_string(kMaxLayoutBytes);
  }
  return std::nullopt;
}

// ---- destination --------------------------------------------------------------------------

std::string setting_text(const ConfigurationModule& settings, const char* name) {
  const auto value = settings.get(name);
  return value.is_string() ? value.get<std::string>() : python_str(value);
}

// The log file, opened at the first record that reaches it; warnings and errors go to stderr
// when it cannot be opened.
class Destination {
 public:
  void write(const Record& record) {
    std::lock_guard lock(mutex_);
    if (!current_.settings) load_configured_settings();
    // Tested again after wanted(), since a listening capture lets records below the threshold
    // through. It comes before open_file(), so a record that is not written never creates the
    // file.
    if (static_cast<int>(record.level) < current_.threshold) return;
    if (current_.state == State::Closed) open_file();
    const auto line = render(current_.settings->format, record,
                             clock::local_time_text(current_.settings->date_format.c_str()));
    if (current_.state == State::Open) {
      try {
        current_.file->append(line);
        return;
      } catch (const std::exception& error) {
        // This record is not dropped with the file: a warning or error falls through to the stderr
        // line below, and later records find the state Failed.
        give_up_file(current_.file->path(), error.what());
      }
    }
    if (record.level >= Level::Warning) std::fprintf(stderr, "%s\n", line.c_str());
  }

  bool accepts(Level level) {
    std::lock_guard lock(mutex_);
    if (!current_.settings) load_configured_settings();
    return static_cast<int>(level) >= current_.threshold;
  }

  std::optional<std::string> file_path() {
    std::lock_guard lock(mutex_);
    if (!current_.settings) load_configured_settings();
    if (current_.state == State::Closed) open_file();
    if (current_.state != State::Open) return std::nullopt;
    return current_.file->path();
  }

  void push(FileSettings settings) {
    std::lock_guard lock(mutex_);
    saved_.push_back(std::move(current_));
    // The moved-from state keeps its old enum value but has lost its file, so a fresh one must
    // replace it. Its Closed state makes the next record open the file of the new settings.
    current_ = Current{};
    use_settings(std::move(settings));
  }

  void pop() {
    std::lock_guard lock(mutex_);
    if (saved_.empty()) return;
    // Threshold, settings and open file come back together, so the earlier log goes on where it
    // stopped.
    current_ = std::move(saved_.back());
    saved_.pop_back();
  }

 private:
  // Closed means not tried yet, and only Closed leads to open_file(). Failed is final for its
  // Current, so an unusable folder is tried and reported once.
  enum class State { Closed, Open, Failed };
  struct Current {
    std::optional<FileSettings> settings;  // read from the configuration at the first record
    int threshold = 20;
    State state = State::Closed;
    std::shared_ptr<LogFile> file;
  };

  // A layout that makes every record huge would fill the disk, or stall each logging call
  // while the record is built and then fail it, leaving the log empty; so would a date format
  // that writes a huge date. Either is refused in one stderr line and the default used.
  void use_settings(FileSettings settings) {
    current_.threshold = threshold_of(settings.level);
    // The length is tested first, so an overlong format is never expanded; the second test catches
    // a short format that writes a long date.
    if (settings.date_format.size() > kMaxDateBytes ||
        clock::local_time_text(settings.date_format.c_str()).size() > kMaxDateBytes) {
      refuse_setting("LOG_DATE_FORMAT", settings.date_format_origin,
                     "it is longer than " + std::to_string(kMaxDateBytes) +
                         " bytes, or the dates it writes are",
                     "the default date format");
      settings.date_format = kDefaultLogDateFormat;
    }
    const auto date_bytes = clock::local_time_text(settings.date_format.c_str()).size();
    if (const auto refusal = layout_refusal(settings.format, date_bytes)) {
      refuse_setting("LOG_FORMAT", settings.format_origin, *refusal, "the default layout");
      settings.format = kDefaultLogFormat;
    }
    // Stored last, because a present value is what tells write() and accepts() that loading is
    // done.
    current_.settings = std::move(settings);
  }

  static void refuse_setting(const char* name, const std::string& origin, const std::string& reason,
                             const char* instead) {
    std::fprintf(
        stderr, "%s\n",
        console::printable("⚠️  " + std::string(name) + (origin.empty() ? "" : " " + origin) +
                           " not used: " + reason + "; " + instead + " is used")
            .c_str());
  }

  void load_configured_settings() {
    try {
      const auto& settings = configuration();
      const auto origin = [&settings](const char* name) {
        const auto file = settings.file_that_set(name);
        return file ? "set by " + python_repr(paths::abspath(*file))
                    : std::string("set in the environment");
      };
      // Values go by position in the order of FileSettings; size and count repeat their defaults
      // in order to reach the two origin fields behind them.
      use_settings({setting_text(settings, "LOG_DIR"), setting_text(settings, "LOG_LEVEL"),
                    setting_text(settings, "LOG_FORMAT"), setting_text(settings, "LOG_DATE_FORMAT"),
                    FileSettings{}.max_file_bytes, FileSettings{}.files_kept, origin("LOG_FORMAT"),
                    origin("LOG_DATE_FORMAT")});
    } catch (...) {
      // Without settings there is no file to write to; keep warnings and errors visible.
      use_settings({"", "WARNING", "%(levelname)s:%(name)s:%(message)s", ""});
      // Failed keeps write() from calling open_file(), so records from WARNING up go straight to
      // stderr in the layout above.
      current_.state = State::Failed;
    }
  }

  void open_file() {
    try {
      current_.file = std::make_shared<LogFile>(current_.settings->dir, current_.settings->max_file_bytes,
                                                current_.settings->files_kept);
      current_.state = State::Open;
    } catch (const std::exception& error) {
      give_up_file(paths::join(current_.settings->dir, "ravik.log"), error.what());
    }
  }

  // Said once, where the user sees it: from here on the run has no log file.
  void give_up_file(std::string path, const std::string& reason) {
    // `path` is taken by value because write() passes a string owned by the LogFile that this
    // reset lets go; a reference could dangle in the message below.
    current_.file.reset();
    current_.state = State::Failed;
    std::fprintf(stderr, "%s\n",
                 console::printable("⚠️  Log file " + python_repr(path) + " not used (" + reason +
                                    "); warnings and errors go to standard error")
                     .c_str());
  }

  // Guards both members below. The private helpers expect it held and do not lock it. One thread
  // cannot lock a std::mutex twice, so nothing they call may log; their own notices go directly to
  // stderr.
  std::mutex mutex_;
  Current current_;
  std::vector<Current> saved_;
};

// Never destroyed, so that records written while the process exits still have a home.
Destination& destination() {
  static auto* instance = new Destination;
  return *instance;
}

// The sinks are not owned: each enters itself on construction and leaves in its destructor. Where
// both locks are needed, this mutex is taken before the sink's own.
struct CaptureRegistry {
  std::mutex mutex;
  std::vector<CaptureSink*> sinks;
};

CaptureRegistry& capture_registry() {
  static auto* registry = new CaptureRegistry;
  return *registry;
}

}  // namespace

static bool captures_listening() {
  auto& registry = capture_registry();
  std::lock_guard lock(registry.mutex);
  return !registry.sinks.empty();
}

// A friend of CaptureSink by its header declaration, so it must stay outside the unnamed
// namespace. Holding the registry lock for the whole loop keeps a sink from being destroyed while
// a record is copied into it.
void deliver_to_captures(const Record& record) {
  auto& registry = capture_registry();
  std::lock_guard lock(registry.mutex);
  for (auto* sink : registry.sinks) {
    std::lock_guard sink_lock(sink->mutex_);
    sink->records_.push_back(record);
  }
}

std::string render(std::string_view format, const Record& record, std::string_view asctime) {
  std::string line;
  std::size_t at = 0;
  while (at < format.size()) {
    if (format[at] != '%') {
      line += format[at++];
      continue;
    }
    // Tried before the placeholder, so "%%(name)s" gives the text "%(name)s".
    if (at + 1 < format.size() && format[at + 1] == '%') {
      line += '%';
      at += 2;
      continue;
    }
    const auto placeholder = parse_placeholder(format, at);
    const auto rendered = placeholder ? render_placeholder(*placeholder, record, asctime) : std::nullopt;
    // Only the % is copied and scanning goes on behind it, so "%(nope)s" comes out as written,
    // character by character.
    if (!rendered) {
      line += format[at++];
      continue;
    }
    line += *rendered;
    at += placeholder->length;
  }
  if (!record.exception.empty()) line += "\n" + record.exception;
  return line;
}

bool Logger::wanted(Level level) noexcept {
  try {
    // A listening capture settles the question without touching the destination, so no settings
    // are loaded for it.
    return captures_listening() || destination().accepts(level);
  } catch (...) {
    return true;  // let emit decide, as it always could
  }
}

void Logger::emit(Level level, Message msg, std::vector<FormatArg> args,
                  bool with_exception) const noexcept {
  try {
    const Record record{level, name_, format_printf(msg.text, escaped(std::move(args))),
                        with_exception ? describe_current_exception() : std::string(), msg.line};
    // Captures come first, so a failure in the destination cannot cost them the record.
    deliver_to_captures(record);
    destination().write(record);
  } catch (...) {
    // A log call must never fail its caller.
  }
}

std::shared_ptr<Logger> getLogger(const std::string& name) {
  // Made at the first call and never freed, so loggers fetched by namespace-scope variables of
  // other files work whatever the order of initialization.
  static auto* mutex = new std::mutex;
  static auto* loggers = new std::map<std::string, std::shared_ptr<Logger>>;
  std::lock_guard lock(*mutex);
  auto& logger = (*loggers)[name];
  if (!logger) logger = std::make_shared<Logger>(name);
  return logger;
}

std::optional<std::string> file_path() {
  try {
    return destination().file_path();
  } catch (...) {
    return std::nullopt;
  }
}

// Scopes must end in the reverse order of their creation, since pop() restores whatever was saved
// last.
ScopedFileSettings::ScopedFileSettings(FileSettings settings) { destination().push(std::move(settings)); }

ScopedFileSettings::~ScopedFileSettings() { destination().pop(); }

CaptureSink::CaptureSink() {
  auto& registry = capture_registry();
  std::lock_guard lock(registry.mutex);
  // The members are already built when this body runs, so another thread may deliver a record as
  // soon as the lock is released.
  registry.sinks.push_back(this);
}

CaptureSink::~CaptureSink() {
  auto& registry = capture_registry();
  // Waiting for this lock lets a delivery in progress finish before the members are destroyed.
  std::lock_guard lock(registry.mutex);
  std::erase(registry.sinks, this);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CaptureSink::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> messages;
  for (const auto& record : records_) messages.push_back(record.message);
  return messages;
}

std::vector<std::string> CaptureSink::messages(Level level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> messages;
  for (const auto& record : records_) {
    // Matches exactly this level, not the ones above it.
    if (record.level == level) messages.push_back(record.message);
  }
  return messages;
}

bool CaptureSink::contains(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  for (const auto& record : records_) {
    // Message and exception text are searched apart, so a needle that spans both is not found.
    if (record.message.find(needle) != std::string::npos ||
        record.exception.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace ravik::log
