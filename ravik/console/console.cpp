#include "ravik/console/console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/interrupts.h"
#include "ravik/base/text.h"
#include "ravik/console/table_format.h"

namespace ravik::console {

namespace {

constexpr const char* kReset = "\x1b[0m";
// Erases from the cursor to the end of the line, so a shorter redraw leaves no tail behind.
constexpr const char* kEraseToEnd = "\x1b[K";
// Back to the start of the line, which is then erased.
constexpr const char* kClearLine = "\r\x1b[K";
// Assumed when the terminal does not tell its width.
constexpr std::size_t kFallbackColumns = 80;
// A bar gives up cells down to this many before its label is shortened.
constexpr std::size_t kFewestBarCells = 10;
// A shortened label keeps at least this many columns, its "…" included.
constexpr long kFewestLabelColumns = 4;
// "  100%" and "  ETA 00:00:00"; the time's room is kept while no estimate is shown yet, so the
// bar does not change its length.
constexpr std::size_t kPercentColumns = 6;
constexpr std::size_t kEtaColumns = 14;
// Signs of life are redrawn no more often than this, however often they come.
constexpr std::chrono::seconds kRedrawInterval{1};

int colour_code(Colour colour) {
  switch (colour) {
    case Colour::Black: return 30;
    case Colour::Red: return 31;
    case Colour::Green: return 32;
    case Colour::Yellow: return 33;
    case Colour::Blue: return 34;
    case Colour::Magenta: return 35;
    case Colour::Cyan: return 36;
    case Colour::White: return 37;
    case Colour::Default: break;
  }
  return 0;
}

void write_and_flush(std::string_view text, std::FILE* stream) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

bool on_terminal(std::FILE* stream) { return redraw_enabled(stream); }

std::size_t terminal_columns(std::FILE* stream) {
  winsize size{};
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kFallbackColumns;
}

// The longest start of `text` (valid UTF-8) that takes at most `columns` terminal columns.
std::string cut_to_width(std::string_view text, std::size_t columns) {
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!text::decode_next(text, next)) break;
    used += display_width(text.substr(pos, next - pos));
    if (used > columns) break;
    pos = next;
  }
  return std::string(text.substr(0, pos));
}

std::string hex_escape(unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\x%02x", value);
  return buffer;
}

// Characters that draw nothing or move what follows them. Format characters (Unicode Cf)
// include the bidirectional marks and controls, which reorder the line, so a file name holding
// one can show as another name or turn the rest of a table row around, and the zero-width
// spaces and joiners, the byte-order mark, the soft hyphen and the tag characters, which show
// nothing, so two names that differ by one look the same. The Hangul fillers are letters that
// show as blank, and the line and paragraph separators break a log record or a row in two.
bool is_hidden_or_reordering(char32_t code_point) {
  if (code_point < 0xad) return false;
  if (code_point == 0x115f || code_point == 0x1160 || code_point == 0x3164 || code_point == 0xffa0)
    return true;
  const auto category = u_charType(static_cast<UChar32>(code_point));
  return category == U_FORMAT_CHAR || category == U_LINE_SEPARATOR ||
         category == U_PARAGRAPH_SEPARATOR;
}

bool is_pictograph(char32_t code_point) {
  return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_EXTENDED_PICTOGRAPHIC);
}

// The emoji presentation selector and the skin tones, which change how the pictograph before
// them is drawn.
bool dresses_pictograph(char32_t code_point) {
  return code_point == 0xfe0f || (code_point >= 0x1f3fb && code_point <= 0x1f3ff);
}

// A joiner between two pictographs draws them as one emoji (a farmer from a woman and a sheaf),
// which no name can pass off as another, so it is kept. `before` is the last code point shown
// before it, past any emoji presentation selector or skin tone.
bool joins_pictographs(std::optional<char32_t> before, std::string_view text,
                       std::size_t after_joiner) {
  std::size_t next = after_joiner;
  const auto after = text::decode_next(text, next);
  return before && after && is_pictograph(*before) && is_pictograph(*after);
}

std::string unicode_escape(char32_t code_point) {
  char buffer[16];
  if (code_point > 0xffff) {
    std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(code_point));
  } else {
    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(code_point));
  }
  return buffer;
}

// A model call that the user has waited on this long, as a bar or status line shows it.
std::string waited_text(std::chrono::seconds duration) {
  return std::to_string(duration.count()) + "s";
}

// `label` followed by `detail` in at most `columns` columns: the label gives way first.
std::string fitted(std::string_view label, std::string_view detail, std::size_t columns) {
  const std::size_t detail_columns = display_width(detail);
  if (display_width(label) + detail_columns <= columns) {
    return std::string(label) + std::string(detail);
  }
  if (detail_columns + 2 <= columns) {
    return cut_to_width(label, columns - detail_columns - 1) + "…" + std::string(detail);
  }
  return cut_to_width(detail, columns);
}

std::string clock_text(std::chrono::seconds duration) {
  const long total = static_cast<long>(duration.count());
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  return buffer;
}

}  // namespace

// --- the terminal line under the cursor --------------------------------------------------

// The open bars on a terminal, innermost last; only the innermost is drawn. A bar drawn on the
// terminal holds the line under the cursor: anything else written to the terminal first takes
// the bar off that line and, once its own line is complete, has the innermost bar drawn again
// below it. A text that leaves its line open makes the next bar start on a fresh line.
class BarLine {
 public:
  static void opened(ProgressBar* bar) { open_bars().push_back(bar); }

  static void closed(ProgressBar* bar) {
    auto& bars = open_bars();
    bars.erase(std::remove(bars.begin(), bars.end(), bar), bars.end());
    if (drawn_ == bar) drawn_ = nullptr;
  }

  static bool innermost(const ProgressBar* bar) { return !open_bars().empty() && open_bars().back() == bar; }
  static bool drawn(const ProgressBar* bar) { return drawn_ == bar; }

  // What a bar writes before its line: a line break when a text left its line open.
  static std::string take_fresh_line() {
    const bool open_line = line_open_;
    line_open_ = false;
    return open_line ? "\n" : "";
  }
  static void now_drawn(ProgressBar* bar) {
    drawn_ = bar;
    status_drawn_ = nullptr;  // the bar was drawn over it
  }
  static void bar_line_ended() { drawn_ = nullptr; }

  // Writes `text` to `stream` around the drawn bar, as described above.
  static void write(std::string_view text, std::FILE* stream) {
    if (!on_terminal(stream)) {
      write_and_flush(text, stream);
      return;
    }
    ProgressBar* cleared = take_off_line();
    write_and_flush(text, stream);
    if (!text.empty()) line_open_ = text.back() != '\n';
    if (cleared != nullptr && !line_open_) redraw_innermost();
  }

  // A question is about to be shown on standard output; a bar makes room for it.
  static void before_question() {
    if (on_terminal(stdout)) take_off_line();
  }
  // The answer was read; `line_ended` tells whether the terminal echoed the user's Enter.
  static void after_answer(bool line_ended) {
    if (on_terminal(stdout)) line_open_ = !line_ended;
  }

  static void redraw_innermost() {
    if (!open_bars().empty()) open_bars().back()->draw();
  }

  // Draws the status line in place, unless a bar holds the line.
  static void draw_status(WaitStatus* status, std::string_view label, std::string_view detail) {
    if (!open_bars().empty()) return;
    write_and_flush(take_fresh_line() + "\r" + fitted(label, detail, terminal_columns(stdout) - 1) +
                        kEraseToEnd,
                    stdout);
    status_drawn_ = status;
  }
  static void status_ended(WaitStatus* status) {
    if (status_drawn_ == status) take_off_line();
  }

 private:
  static std::vector<ProgressBar*>& open_bars() {
    static std::vector<ProgressBar*> bars;
    return bars;
  }

  // Erases the drawn bar's or status line; the bar taken off, or nullptr when no bar was drawn.
  static ProgressBar* take_off_line() {
    if (status_drawn_ != nullptr) {
      write_and_flush(kClearLine, stdout);
      status_drawn_ = nullptr;
    }
    ProgressBar* bar = drawn_;
    if (bar == nullptr) return nullptr;
    write_and_flush(kClearLine, bar->options_.stream);
    drawn_ = nullptr;
    return bar;
  }

  static inline ProgressBar* drawn_ = nullptr;
  static inline WaitStatus* status_drawn_ = nullptr;
  static inline bool line_open_ = false;
};

namespace {

// --- reading an answer -------------------------------------------------------------------

// While alive, a stop signal only notes the request (see interrupts.h), and the stop signals
// stay blocked except inside the wait (ppoll unblocks them atomically), so a request can never
// slip in between the check and the wait. Handlers come back before the signals are unblocked:
// a signal still pending then arrived after the answer and belongs to whatever runs next.
class InterruptWatch {
 public:
  const sigset_t& wait_mask() const { return blocked_.saved_mask; }

 private:
  struct StopSignalsBlocked {
    StopSignalsBlocked() {
      sigset_t stop_signals;
      sigemptyset(&stop_signals);
      for (const int signal : interrupts::kStopSignals) sigaddset(&stop_signals, signal);
      pthread_sigmask(SIG_BLOCK, &stop_signals, &saved_mask);
    }
    ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr); }
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;
    sigset_t saved_mask;
  };
  // Made in this order and ended in the reverse one.
  StopSignalsBlocked blocked_;
  interrupts::StopSignalsCaught caught_;
};

// Terminal echo off while alive; the saved settings come back on every path.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    active_ = tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

[[noreturn]] void throw_read_error() {
  throw OsError(std::string("Cannot read standard input: ") + std::strerror(errno));
}

// Shows `question`, then reads one line from standard input without its line break, byte by byte
// so nothing beyond the line is consumed. End of input before any byte raises Abort; Ctrl-C raises
// Interrupted. The watch starts first, so an early Ctrl-C can neither go astray nor kill the process
// while the terminal's echo is off.
std::string ask(std::string_view question, bool hide_input = false) {
  InterruptWatch watch;
  std::optional<EchoOff> quiet;
  const bool typed_at_terminal = isatty(STDIN_FILENO) == 1;
  if (hide_input && typed_at_terminal) quiet.emplace(STDIN_FILENO);
  BarLine::before_question();
  write_and_flush(question, stdout);
  std::string line;
  for (;;) {
    interrupts::check();
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (ppoll(&input, 1, nullptr, &watch.wait_mask()) < 0) {
      if (errno == EINTR) continue;
      throw_read_error();
    }
    char byte = 0;
    const ssize_t count = read(STDIN_FILENO, &byte, 1);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw_read_error();
    }
    if (count == 0) {
      if (line.empty()) throw Abort{};
      BarLine::after_answer(false);
      return line;
    }
    if (byte == '\n') {
      // The line on the terminal is complete when the terminal echoed the Enter.
      BarLine::after_answer(typed_at_terminal && !hide_input);
      return line;
    }
    line += byte;
  }
}

std::string ascii_lower_trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r");
  std::string out(text.substr(first, last - first + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool redraw_enabled(std::FILE* stream) {
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return isatty(fileno(stream)) == 1;
}

bool colour_enabled(std::FILE* stream) {
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && no_colour[0] != '\0') return false;
  return redraw_enabled(stream);
}

std::string styled(std::string_view text, const Style& style, bool colour) {
  if (!colour || text.empty() || (style.fg == Colour::Default && !style.bold)) return std::string(text);
  std::string codes;
  if (style.bold) codes = "1";
  if (style.fg != Colour::Default) {
    if (!codes.empty()) codes += ';';
    codes += std::to_string(colour_code(style.fg));
  }
  return "\x1b[" + codes + "m" + std::string(text) + kReset;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  std::optional<char32_t> shown_before;  // the last code point, dressing passed over
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto code_point = text::decode_next(text, pos);
    if (!code_point) {
      out += hex_escape(static_cast<unsigned char>(text[start]));
      pos = start + 1;
    } else if (*code_point == '\n') {
      out += "\\n";
    } else if (*code_point == '\r') {
      out += "\\r";
    } else if (*code_point == '\t') {
      out += "\\t";
    } else if (*code_point < 0x20 || (*code_point >= 0x7f && *code_point < 0xa0)) {
      out += hex_escape(static_cast<unsigned>(*code_point));
    } else if (is_hidden_or_reordering(*code_point) &&
               !(*code_point == 0x200d && joins_pictographs(shown_before, text, pos))) {
      out += unicode_escape(*code_point);
    } else {
      out += text.substr(start, pos - start);
    }
    if (!code_point || !dresses_pictograph(*code_point)) shown_before = code_point;
  }
  return out;
}

void echo(std::string_view text, const Style& style, std::FILE* stream, bool newline) {
  std::string out = styled(text, style, colour_enabled(stream));
  if (newline) out += '\n';
  BarLine::write(out, stream);
}

std::string wrap(std::string_view text, std::size_t columns, std::string_view indent) {
  const std::size_t indent_columns = display_width(indent);
  // A line holds at least one column of text, however narrow the terminal.
  const std::size_t room_after_indent = columns > indent_columns + 1 ? columns - indent_columns : 1;
  std::string out;
  std::string line;
  std::size_t room = std::max<std::size_t>(columns, 1);
  const auto end_line = [&] {
    out += line + "\n" + std::string(indent);
    line.clear();
    room = room_after_indent;
  };
  bool first_word = true;  // blanks that lead the text stay in front of it
  for (std::string word : text::split(text, " ")) {
    if (!first_word && display_width(line) + 1 + display_width(word) <= room) {
      line += " " + word;
      continue;
    }
    if (!first_word) end_line();
    first_word = false;
    while (display_width(word) > room) {
      std::string head = cut_to_width(word, room);
      if (head.empty()) {  // a character wider than the room goes on a line of its own
        std::size_t next = 0;
        text::decode_next(word, next);
        head = word.substr(0, std::max<std::size_t>(next, 1));
      }
      line = head;
      word.erase(0, head.size());
      end_line();
    }
    line = word;
  }
  return out + line;
}

void echo_wrapped(std::string_view text, std::string_view indent, const Style& style,
                  std::FILE* stream) {
  if (!on_terminal(stream)) {
    echo(text, style, stream);
    return;
  }
  // One column stays free, so the cursor never waits at the edge to wrap on its own.
  echo(wrap(text, terminal_columns(stream) - 1, indent), style, stream);
}

void heading(std::string_view stage_text) {
  // One write, so that an open bar makes way once for the blank line and the heading together.
  BarLine::write("\n" + styled("⏳ " + std::string(stage_text) + "...", {Colour::Blue}, colour_enabled(stdout)) + "\n",
                 stdout);
}

void success(std::string_view text) { echo("✅ " + std::string(text), {Colour::Green}); }

void warning(std::string_view text) { echo("⚠️  " + std::string(text), {Colour::Yellow}); }

void error(std::string_view text) { echo("❌ " + std::string(text), {Colour::Red}); }

// --- progress bar ------------------------------------------------------------------------

ProgressBar::ProgressBar(ProgressOptions options)
    : options_(std::move(options)),
      on_terminal_(on_terminal(options_.stream)),
      colour_(colour_enabled(options_.stream)),
      started_(std::chrono::steady_clock::now()),
      moved_(started_),
      drawn_(started_) {
  if (on_terminal_) {
    BarLine::opened(this);
    draw();
  } else {
    echo(printable(options_.label), {}, options_.stream);
  }
}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::still_waiting(std::chrono::steady_clock::duration on_call) noexcept {
  if (!on_terminal_ || finished_) return;
  waiting_ = std::chrono::floor<std::chrono::seconds>(on_call);
  draw();
}

void ProgressBar::call_ended() noexcept {
  if (!waiting_) return;
  waiting_.reset();
  // The wait is over: the line goes back to what it showed before.
  if (!finished_ && BarLine::drawn(this)) draw();
}

void ProgressBar::steps_done(std::string_view what, std::size_t done, std::size_t total) noexcept {
  if (!on_terminal_ || finished_ || total == 0) return;
  try {
    step_share_ = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    // The step under way, or the last one once all are done.
    const std::size_t current = std::min(done + 1, total);
    step_text_ = std::string(what) + " " + std::to_string(current) + " of " + std::to_string(total);
  } catch (...) {
    return;  // cosmetic, like drawing
  }
  const auto now = std::chrono::steady_clock::now();
  moved_ = now;
  if (now - drawn_ >= kRedrawInterval) draw();
}

void ProgressBar::update(std::size_t steps) {
  if (finished_) return;
  position_ = std::min(options_.length, position_ + steps);
  step_share_ = 0.0;
  step_text_.reset();
  moved_ = std::chrono::steady_clock::now();
  if (on_terminal_) draw();
  interrupts::check();
}

void ProgressBar::finish() noexcept {
  if (finished_) return;
  finished_ = true;
  if (!on_terminal_) return;
  // The bar's last state stays on the terminal as a line of its own.
  if (BarLine::innermost(this) && !BarLine::drawn(this)) draw();
  if (BarLine::drawn(this)) {
    write_and_flush("\n", options_.stream);
    BarLine::bar_line_ended();
  }
  BarLine::closed(this);
  BarLine::redraw_innermost();
}

std::optional<std::chrono::seconds> ProgressBar::eta() const {
  const double done = static_cast<double>(position_) + step_share_;
  if (done <= 0.0 || position_ >= options_.length) return std::nullopt;
  using Seconds = std::chrono::duration<double>;
  const Seconds taken = moved_ - started_;
  const Seconds since = std::chrono::steady_clock::now() - moved_;
  const Seconds left = taken * (static_cast<double>(options_.length) - done) / done - since;
  return std::max(std::chrono::seconds(0), std::chrono::round<std::chrono::seconds>(left));
}

std::string ProgressBar::time_text() const {
  if (step_text_) return "  " + *step_text_;
  const auto left = options_.show_eta ? eta() : std::nullopt;
  // An estimate that has run out says less than the time spent on the pending call.
  const bool run_out = left && left->count() == 0 && waiting_;
  if (left && !run_out) return "  ETA " + clock_text(*left);
  if (waiting_) return "  waiting " + waited_text(*waiting_);
  return "";
}

// "<n>/<N>" of a step text "<what> <n> of <N>", for a line too narrow for the whole text.
std::string compact_step(const std::string& step_text) {
  const std::size_t of = step_text.rfind(" of ");
  if (of == std::string::npos) return step_text;
  const std::size_t number = step_text.rfind(' ', of - 1);
  return step_text.substr(number == std::string::npos ? 0 : number + 1, of - (number + 1)) + "/" +
         step_text.substr(of + 4);
}

// `label` cut to `columns` columns with "…" at its end, when it is longer.
std::string shortened(const std::string& label, long columns) {
  if (static_cast<long>(display_width(label)) <= columns) return label;
  return cut_to_width(label, static_cast<std::size_t>(std::max(0L, columns - 1))) + "…";
}

// Everything fits in one column less than the terminal has: a line that reaches the last column
// would leave the cursor waiting to wrap, and the next redraw would start a new line. The bar's
// cells are laid out for the time estimate's room alone, so they keep their number whatever
// the time text says; a longer text (a training step) takes its room from the label, which is
// shortened but kept, and is cut itself when the label can give no more.
std::string ProgressBar::line(std::size_t columns) const {
  const long room = static_cast<long>(columns) - 1;
  const long time_room = options_.show_eta ? static_cast<long>(kEtaColumns) : 0L;
  const long suffix = (options_.show_percent ? static_cast<long>(kPercentColumns) : 0) + time_room;
  std::string label = printable(options_.label);
  long label_columns = static_cast<long>(display_width(label));
  long cells = static_cast<long>(options_.width);
  const auto total = [&] { return (label_columns > 0 ? label_columns + 2 : 0) + cells + suffix; };
  if (total() > room) {
    cells = std::max(std::min(cells, static_cast<long>(kFewestBarCells)), room - suffix - label_columns - 2);
  }
  if (total() > room) {
    const long label_room = room - suffix - cells - 2;
    label = label_room >= 2 ? shortened(label, label_room) : "";
    label_columns = static_cast<long>(display_width(label));
  }
  if (total() > room) cells = std::max(0L, room - suffix - (label_columns > 0 ? label_columns + 2 : 0));

  std::string time_text = this->time_text();
  // Where even a label cut to its fewest columns leaves too little room, a step shows its numbers
  // alone, so that no number is cut.
  const long label_can_give = label_columns > kFewestLabelColumns ? label_columns - kFewestLabelColumns : 0;
  if (step_text_ && static_cast<long>(display_width(time_text)) > room - (total() - time_room) + label_can_give) {
    time_text = "  " + compact_step(*step_text_);
  }
  const long beyond = static_cast<long>(display_width(time_text)) - time_room;
  if (beyond > 0 && total() + beyond > room) {
    if (label_columns > 0) {
      const long label_room =
          std::max(std::min(label_columns, kFewestLabelColumns), label_columns - (total() + beyond - room));
      label = shortened(label, label_room);
      label_columns = static_cast<long>(display_width(label));
    }
    const long time_fits = room - (total() - time_room);
    time_text = cut_to_width(time_text, static_cast<std::size_t>(std::max(0L, time_fits)));
  }

  const double done = options_.length == 0 ? 1.0
                                           : (static_cast<double>(position_) + step_share_) /
                                                 static_cast<double>(options_.length);
  const auto bar_cells = static_cast<std::size_t>(cells);
  const auto filled = static_cast<std::size_t>(done * static_cast<double>(bar_cells));
  std::string line = label.empty() ? "" : label + "  ";
  line += styled(repeat(options_.fill_char, filled), options_.fill_style, colour_);
  line += styled(repeat(options_.empty_char, bar_cells - filled), options_.empty_style, colour_);
  if (options_.show_percent) {
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(done * 100.0));
    line += std::string("  ") + percent;
  }
  return line + time_text;
}

void ProgressBar::draw() noexcept {
  // While a bar opened inside this one is open, the line is the inner bar's.
  if (!BarLine::innermost(this)) return;
  try {
    const std::string out =
        BarLine::take_fresh_line() + "\r" + line(terminal_columns(options_.stream)) + kEraseToEnd;
    write_and_flush(out, options_.stream);
    BarLine::now_drawn(this);
    drawn_ = std::chrono::steady_clock::now();
  } catch (...) {
    // Drawing is cosmetic: running out of memory here must not end the work the bar tracks.
  }
}

// --- status line -------------------------------------------------------------------------

WaitStatus::WaitStatus(std::string label, std::size_t expected_calls)
    : label_(std::move(label)),
      on_terminal_(on_terminal(stdout)),
      expected_(expected_calls),
      started_(std::chrono::steady_clock::now()),
      drawn_(started_) {}

WaitStatus::~WaitStatus() {
  if (on_terminal_) BarLine::status_ended(this);
}

void WaitStatus::call_ended() noexcept {
  ++done_;
  draw_when_due();
}

void WaitStatus::still_waiting(std::chrono::steady_clock::duration) noexcept { draw_when_due(); }

void WaitStatus::draw_when_due() noexcept {
  if (!on_terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - drawn_ < kRedrawInterval) return;
  drawn_ = now;
  try {
    const std::string total = expected_ > 0 ? " of " + std::to_string(expected_) : "";
    const bool one = (expected_ > 0 ? expected_ : done_) == 1;
    const std::string detail =
        ": " + std::to_string(done_) + total + (one ? " call, " : " calls, ") +
        waited_text(std::chrono::floor<std::chrono::seconds>(now - started_));
    BarLine::draw_status(this, printable(label_), detail);
  } catch (...) {
    // Cosmetic, like a bar's drawing.
  }
}

// --- prompts -------------------------------------------------------------------------------

bool confirm(std::string_view question) {
  const std::string text = std::string(question) + " [y/N]: ";
  for (;;) {
    const std::string answer = ascii_lower_trimmed(ask(text));
    if (answer.empty() || answer == "n" || answer == "no") return false;
    if (answer == "y" || answer == "yes") return true;
    echo("Please answer y or n.");
  }
}

std::string prompt(std::string_view text, std::string_view default_value) {
  std::string question(text);
  if (!default_value.empty()) question += " [" + std::string(default_value) + "]";
  std::string answer = ask(question + ": ");
  return answer.empty() ? std::string(default_value) : answer;
}

std::string prompt_hidden(std::string_view text) {
  std::string answer = ask(std::string(text) + ": ", true);
  // The line break the user typed was not echoed.
  BarLine::write("\n", stdout);
  return answer;
}

}  // namespace ravik::console
