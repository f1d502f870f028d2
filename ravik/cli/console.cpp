#include "ravik/cli/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "ravik/base/errors.h"

namespace ravik::cli {

namespace {

constexpr const char* kReset = "\x1b[0m";
// Erases from the cursor to the end of the line, so a shorter redraw leaves no tail behind.
constexpr const char* kEraseToEnd = "\x1b[K";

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

std::string clock_text(std::chrono::seconds duration) {
  const long total = static_cast<long>(duration.count());
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  return buffer;
}

// --- reading an answer -------------------------------------------------------------------

volatile std::sig_atomic_t interrupt_seen = 0;

extern "C" void note_interrupt(int) { interrupt_seen = 1; }

// While alive, Ctrl-C sets a flag instead of killing the process. SIGINT stays blocked except
// inside the wait (ppoll unblocks it atomically), so an interrupt can never slip in between the
// flag check and the wait. A caller that ignores SIGINT keeps ignoring it.
class InterruptWatch {
 public:
  InterruptWatch() {
    interrupt_seen = 0;
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigint, &saved_mask_);
    sigaction(SIGINT, nullptr, &saved_action_);
    if (saved_action_.sa_handler != SIG_IGN) {
      struct sigaction watch {};
      watch.sa_handler = note_interrupt;
      sigemptyset(&watch.sa_mask);
      sigaction(SIGINT, &watch, nullptr);
    }
  }
  // The previous handler comes back before SIGINT is unblocked: an interrupt still pending then
  // arrived after the answer and belongs to whatever runs next.
  ~InterruptWatch() {
    sigaction(SIGINT, &saved_action_, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  const sigset_t& wait_mask() const { return saved_mask_; }

 private:
  sigset_t saved_mask_;
  struct sigaction saved_action_ {};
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
  if (hide_input && isatty(STDIN_FILENO) == 1) quiet.emplace(STDIN_FILENO);
  write_and_flush(question, stdout);
  std::string line;
  for (;;) {
    if (interrupt_seen) throw Interrupted{};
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
      return line;
    }
    if (byte == '\n') return line;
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

bool colour_enabled(std::FILE* stream) {
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && no_colour[0] != '\0') return false;
  return isatty(fileno(stream)) == 1;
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

void echo(std::string_view text, const Style& style, std::FILE* stream, bool newline) {
  std::string out = styled(text, style, colour_enabled(stream));
  if (newline) out += '\n';
  write_and_flush(out, stream);
}

void heading(std::string_view stage_text) {
  echo("");
  echo("⏳ " + std::string(stage_text) + "...", {Colour::Blue});
}

void success(std::string_view text) { echo("✅ " + std::string(text), {Colour::Green}); }

void warning(std::string_view text) { echo("⚠️  " + std::string(text), {Colour::Yellow}); }

void error(std::string_view text) { echo("❌ " + std::string(text), {Colour::Red}); }

// --- progress bar ------------------------------------------------------------------------

ProgressBar::ProgressBar(ProgressOptions options)
    : options_(std::move(options)),
      on_terminal_(isatty(fileno(options_.stream)) == 1),
      colour_(colour_enabled(options_.stream)),
      started_(std::chrono::steady_clock::now()) {
  if (on_terminal_) {
    draw();
  } else {
    echo(options_.label, {}, options_.stream);
  }
}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::update(std::size_t steps) {
  if (finished_) return;
  position_ = std::min(options_.length, position_ + steps);
  if (on_terminal_) draw();
}

void ProgressBar::finish() noexcept {
  if (finished_) return;
  finished_ = true;
  if (on_terminal_) write_and_flush("\n", options_.stream);
}

std::optional<std::chrono::seconds> ProgressBar::eta() const {
  if (position_ == 0 || position_ >= options_.length) return std::nullopt;
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  const auto remaining = elapsed * static_cast<double>(options_.length - position_) / static_cast<double>(position_);
  return std::chrono::round<std::chrono::seconds>(remaining);
}

void ProgressBar::draw() noexcept {
  try {
    const double done = options_.length == 0 ? 1.0 : static_cast<double>(position_) / static_cast<double>(options_.length);
    const auto filled = static_cast<std::size_t>(done * static_cast<double>(options_.width));
    std::string line = "\r" + options_.label + "  ";
    line += styled(repeat(options_.fill_char, filled), options_.fill_style, colour_);
    line += styled(repeat(options_.empty_char, options_.width - filled), options_.empty_style, colour_);
    if (options_.show_percent) {
      char percent[8];
      std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(done * 100.0));
      line += std::string("  ") + percent;
    }
    if (options_.show_eta) {
      if (const auto left = eta()) line += "  ETA " + clock_text(*left);
    }
    line += kEraseToEnd;
    write_and_flush(line, options_.stream);
  } catch (...) {
    // Drawing is cosmetic: running out of memory here must not end the work the bar tracks.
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
  write_and_flush("\n", stdout);
  return answer;
}

}  // namespace ravik::cli
