#pragma once
// The console kit every command talks to the user through: styled lines, progress bars, a
// status line and prompts. Colours and redrawn lines appear only on a terminal that can show
// them (not a pipe, not TERM=dumb); prompts read standard input and write their question to
// standard output.
//
// Two ways out of a prompt other than an answer:
// - end of input (Ctrl-D, or a closed or exhausted stdin) raises `Abort`: the user abandoned this
//   one question. A command may catch it to skip an item; uncaught, the run ends with "Aborted!".
// - Ctrl-C raises `ravik::Interrupted`: the user wants the whole run to stop.
// Neither derives from std::exception, so handlers that catch every error let both through.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "ravik/base/heartbeat.h"

namespace ravik::console {

// The abort signal of an abandoned prompt.
struct Abort {};

enum class Colour { Default, Black, Red, Green, Yellow, Blue, Magenta, Cyan, White };

struct Style {
  Colour fg = Colour::Default;
  bool bold = false;
};

// True when lines written to `stream` may be redrawn in place: the stream is a terminal and
// TERM is not "dumb".
bool redraw_enabled(std::FILE* stream);

// True when text written to `stream` may carry colour codes: redraw_enabled and NO_COLOR is
// unset or empty.
bool colour_enabled(std::FILE* stream);

// `text` wrapped in the codes of `style` when `colour` is true, else `text` unchanged.
std::string styled(std::string_view text, const Style& style, bool colour);

// `text` safe to show on a terminal: control characters (C0, DEL, C1), format characters
// (Unicode Cf: the bidirectional controls, zero-width spaces and joiners, U+FEFF, U+00AD, tag
// characters, ...), the line and paragraph separators (U+2028, U+2029), the Hangul fillers
// (U+115F, U+1160, U+3164, U+FFA0) and bytes that are not UTF-8 come out as escapes ("\n",
// "\t", "\r", "\x1b", "\u202e", "\U000e0041"), everything else unchanged; a zero-width joiner
// between two pictographs, which draws them as one emoji, stays. For text that comes from an
// analysed repository (file names, paths, snippets, model names), which must neither move the
// cursor nor send the terminal commands, nor pass one name off as another.
std::string printable(std::string_view text);

// Writes text (and a line break unless `newline` is false) and flushes, so output interleaves
// correctly with prompts, progress bars and child processes. While a bar is drawn on the
// terminal, the text goes on the bar's line in its place and the bar is drawn again below it.
void echo(std::string_view text, const Style& style = {}, std::FILE* stream = stdout, bool newline = true);

// `text` broken at blanks into lines of at most `columns` terminal columns, the lines after the
// first beginning with `indent`; a word longer than a line is broken where the line ends. The
// lines are joined with "\n", without a final one.
std::string wrap(std::string_view text, std::size_t columns, std::string_view indent);

// Like echo; on a terminal that can redraw, the text is wrapped to the terminal's width (see
// wrap), so a long line keeps its indent instead of running on from the first column.
void echo_wrapped(std::string_view text, std::string_view indent, const Style& style = {},
                  std::FILE* stream = stdout);

// The conventional lines. `heading` prints a blank line, then "⏳ <text>..." in blue; the others
// prefix their mark: "✅ " green, "⚠️  " yellow, "❌ " red.
void heading(std::string_view stage_text);
void success(std::string_view text);
void warning(std::string_view text);
void error(std::string_view text);

struct ProgressOptions {
  std::string label;
  std::size_t length = 0;  // number of steps
  bool show_percent = true;
  bool show_eta = false;
  std::string fill_char = "█";
  std::string empty_char = "░";
  Style fill_style{};
  Style empty_style{Colour::White};
  std::size_t width = 36;  // cells of the bar; fewer when the terminal is narrower
  std::FILE* stream = stdout;
};

class BarLine;

// A progress bar over a known number of steps. On a terminal it is drawn at once and redrawn in
// place after every step, fitted to the terminal's width (a shorter bar first, then a shorter
// label); elsewhere only the label line is printed, once. The destructor ends the bar's line, so
// a bar used as a scoped block is closed however the block is left.
//
// The time estimate is made when the bar last moved and counts down from there, so it does not
// grow while a step takes long. While a model call made within the bar takes longer than a
// second, the bar is redrawn every second, with "waiting <seconds>s" (the time spent on that
// call) where no time estimate is known or the estimate has run out. While a job within the
// current step reports steps of its own (a training run), the bar shows "<what> <n> of <N>" for
// the step under way and fills the share done, redrawn at most once a second.
//
// Bars nest: while a bar opened inside another is open, only the inner one is drawn; the outer
// one is drawn again, on a line of its own, when the inner one ends.
class ProgressBar : private heartbeat::Listener {
 public:
  explicit ProgressBar(ProgressOptions options);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Advances by `steps` (never beyond the length). Raises Interrupted when a stop was requested
  // (interrupts.h): a loop under a bar stops after the step it finished.
  void update(std::size_t steps = 1);
  // Ends the bar's line; later calls (and the destructor) do nothing.
  void finish() noexcept;

 private:
  friend class BarLine;
  void draw() noexcept;
  std::string line(std::size_t columns) const;
  std::string time_text() const;
  std::optional<std::chrono::seconds> eta() const;
  void still_waiting(std::chrono::steady_clock::duration on_call) noexcept override;
  void call_ended() noexcept override;
  void steps_done(std::string_view what, std::size_t done, std::size_t total) noexcept override;

  ProgressOptions options_;
  bool on_terminal_;
  bool colour_;
  bool finished_ = false;
  std::size_t position_ = 0;
  double step_share_ = 0.0;               // of the current step, as a job within it reported
  std::optional<std::string> step_text_;  // "<what> <n> of <N>" of that job
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point moved_;  // when the position or the share last grew
  std::chrono::steady_clock::time_point drawn_;
  std::optional<std::chrono::seconds> waiting_;  // on the pending model call, once shown
};

// A stage without a bar shows by this one transient line on standard output that its model
// calls go on: "<label>: <done> of <total> calls, <seconds>s", counting the calls ended and the
// time since the object was made; the total is `expected_calls` and what the work announces
// (heartbeat::expect_calls), left out while it is 0. The line appears a second after the object
// was made, once a call ends or a pending one beats, and is redrawn at most once a second
// however short the calls are; the label gives way first on a narrow terminal. It is erased
// before anything else is written, and when the object ends, so no printed line changes.
// Nothing is shown where lines cannot be redrawn.
class WaitStatus : private heartbeat::Listener {
 public:
  explicit WaitStatus(std::string label, std::size_t expected_calls = 0);
  ~WaitStatus() override;

 private:
  void call_ended() noexcept override;
  void still_waiting(std::chrono::steady_clock::duration on_call) noexcept override;
  void calls_expected(std::size_t count) noexcept override { expected_ += count; }
  void draw_when_due() noexcept;

  std::string label_;
  bool on_terminal_;
  std::size_t done_ = 0;
  std::size_t expected_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point drawn_;
};

// Asks "<question> [y/N]: " until the answer is y, yes, n, no (any case) or empty; empty means no.
bool confirm(std::string_view question);

// Asks "<text> [<default>]: " (or "<text>: " when the default is empty) and returns the line
// entered, or the default for an empty line.
std::string prompt(std::string_view text, std::string_view default_value = "");

// Asks "<text>: " without echoing what is typed (when stdin is a terminal) and returns the line
// entered, possibly empty. The terminal's settings are restored on every path.
std::string prompt_hidden(std::string_view text);

}  // namespace ravik::console
