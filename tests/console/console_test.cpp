/*
 * Checks what a console kit writes and reads: styled lines, escaped text, progress bars, signs of
 * waiting and prompts. Output is observed in three ways: OutputCapture for a plain stream, Sink
 * for the exact bytes sent to a pipe or pseudo-terminal, and PtySession for a child process at a
 * terminal, whose output `screen_rows` turns into the rows a user is left with. Bars and status
 * lines react to the process-wide heartbeat, which `pending_call` drives with real sleeps, so
 * durations are chosen to pass whole seconds by a margin. Environment changes are undone in the
 * test process and simply end with a child.
 */
#include "ravik/console/console.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/heartbeat.h"
#include "ravik/base/regex.h"
#include "ravik/base/text.h"
#include "ravik/console/table_format.h"
#include "tests/support/pty_session.h"
#include "tests/support/stdio_redirect.h"
#include "tests/support/terminal_screen.h"

namespace ravik::console {
namespace {

using ravik::testing::OutputCapture;
using ravik::testing::PtySession;
using ravik::testing::screen_rows;
using ravik::testing::StdinFeed;

// NO_COLOR set (or unset) for one test, the caller's value back afterwards.
class ScopedNoColor {
 public:
  explicit ScopedNoColor(std::optional<std::string> value) {
    // The text is copied at once, because the pointer from getenv may no longer be valid after
    // setenv. An unset variable leaves `saved_` empty, which keeps it apart from one set to "".
    if (const char* old = std::getenv("NO_COLOR")) saved_ = old;
    if (value) {
      setenv("NO_COLOR", value->c_str(), 1);
    } else {
      unsetenv("NO_COLOR");
    }
  }
  ~ScopedNoColor() {
    if (saved_) {
      setenv("NO_COLOR", saved_->c_str(), 1);
    } else {
      unsetenv("NO_COLOR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// A stream for the console kit whose far end the test reads back: a pseudo-terminal (with
// output post-processing off, so "\n" arrives unchanged) or a pipe.
class Sink {
 public:
  enum class Kind { Terminal, Pipe };

  explicit Sink(Kind kind) {
    int writer = -1;
    if (kind == Kind::Terminal) {
      // The first descriptor is the controlling end, which the test reads. The second is the
      // terminal itself, so code that asks whether its stream is a terminal gets yes.
      if (openpty(&reader_, &writer, nullptr, nullptr, nullptr) != 0) fail("openpty");
      termios raw_output{};
      tcgetattr(writer, &raw_output);
      raw_output.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      tcsetattr(writer, TCSANOW, &raw_output);
    } else {
      int ends[2];
      if (pipe(ends) != 0) fail("pipe");
      reader_ = ends[0];
      writer = ends[1];
    }
    // The stream now owns the writing descriptor and closes it in fclose, so `reader_` is the one
    // descriptor left to close by hand.
    stream_ = fdopen(writer, "w");
  }
  ~Sink() {
    // The stream goes first because fclose flushes what is still buffered. With the reading end of
    // a pipe already closed, that write would raise SIGPIPE.
    std::fclose(stream_);
    close(reader_);
  }
  // A copy would close the same stream and descriptor a second time.
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  std::FILE* stream() const { return stream_; }

  // Everything written since the last call: a marker is written after it and read up to.
  std::string written() {
    // The marker follows all earlier output through the same buffer, so once it arrives nothing is
    // outstanding, and an empty result really means that nothing was written. One thread writes
    // and then reads, so the output between two calls must fit in the buffer of the pipe or
    // terminal.
    static constexpr std::string_view kMarker = "<end-of-test-output>";
    std::fwrite(kMarker.data(), 1, kMarker.size(), stream_);
    std::fflush(stream_);
    std::string text;
    // Output may arrive in pieces that split the marker, so the end of the whole collected text is
    // compared and not the latest piece.
    while (text.size() < kMarker.size() || text.compare(text.size() - kMarker.size(), kMarker.size(), kMarker) != 0) {
      pollfd ready{reader_, POLLIN, 0};
      // The time limit turns missing output into a failed test instead of one that hangs.
      if (poll(&ready, 1, 5000) <= 0) fail("no output within 5 s");
      char buffer[1024];
      const ssize_t count = read(reader_, buffer, sizeof buffer);
      if (count <= 0) fail("read");
      text.append(buffer, static_cast<std::size_t>(count));
    }
    return text.substr(0, text.size() - kMarker.size());
  }

 private:
  [[noreturn]] static void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

  int reader_ = -1;
  std::FILE* stream_ = nullptr;
};

// --- styled output -------------------------------------------------------------------------

TEST(ConsoleEcho, ColoursOnlyOnATerminalWithoutNoColor) {
  struct Case {
    Sink::Kind kind;
    std::optional<std::string> no_color;
    std::string expected;
  };
  const std::string coloured = "\x1b[1;32mready\x1b[0m\n";
  const std::string plain = "ready\n";
  // An empty NO_COLOR counts as not set, so the second case is still coloured. A pipe stays plain
  // whatever the variable says.
  const std::vector<Case> cases = {
      {Sink::Kind::Terminal, std::nullopt, coloured},
      {Sink::Kind::Terminal, "", coloured},
      {Sink::Kind::Terminal, "1", plain},
      {Sink::Kind::Pipe, std::nullopt, plain},
      {Sink::Kind::Pipe, "1", plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind == Sink::Kind::Terminal ? "terminal" : "pipe") +
                 ", NO_COLOR=" + c.no_color.value_or("<unset>"));
    ScopedNoColor no_color(c.no_color);
    Sink sink(c.kind);
    echo("ready", {Colour::Green, true}, sink.stream());
    EXPECT_EQ(sink.written(), c.expected);
  }
}

TEST(ConsoleEcho, NewlineCanBeLeftOut) {
  Sink sink(Sink::Kind::Pipe);
  // The false leaves the line open, so the next echo continues it.
  echo("Working", {}, sink.stream(), false);
  echo(" done", {}, sink.stream());
  EXPECT_EQ(sink.written(), "Working done\n");
}

TEST(ConsoleLines, ConventionalMarksOffATerminal) {
  OutputCapture out;
  heading("Setting up database");
  success("Detected 3 atoms");
  warning("No atoms found in project 4");
  error("Project 4 not found");
  // The marks stay when there is no terminal and just the colour codes go. A heading adds a blank
  // line before it and dots after it.
  EXPECT_EQ(out.text(),
            "\n⏳ Setting up database...\n"
            "✅ Detected 3 atoms\n"
            "⚠️  No atoms found in project 4\n"
            "❌ Project 4 not found\n");
}

TEST(ConsoleLines, ConventionalColoursOnATerminal) {
  PtySession session([] {
    // This changes the child process alone, so nothing has to be restored.
    unsetenv("NO_COLOR");
    heading("Setting up database");
    success("Detected 3 atoms");
    warning("No atoms found in project 4");
    error("Project 4 not found");
    return 0;
  });
  ASSERT_EQ(session.wait_exit(), 0);
  // The terminal shows each "\n" as "\r\n".
  EXPECT_EQ(session.screen(),
            "\r\n\x1b[34m⏳ Setting up database...\x1b[0m\r\n"
            "\x1b[32m✅ Detected 3 atoms\x1b[0m\r\n"
            "\x1b[33m⚠️  No atoms found in project 4\x1b[0m\r\n"
            "\x1b[31m❌ Project 4 not found\x1b[0m\r\n");
}

// --- text from an analysed repository ------------------------------------------------------

TEST(ConsolePrintable, EscapesWhatWouldCommandTheTerminal) {
  struct Case {
    std::string raw;
    std::string shown;
  };
  // Control characters and bytes that are not UTF-8 become \n, \t, \r or \x with two digits. A
  // backslash already in the text is not doubled, so the result is for reading and cannot be
  // turned back. The nul case gives its length of 7, as the string would otherwise stop at the
  // nul. The split literal keeps the 2 out of the hex escape before it.
  const std::vector<Case> cases = {
      {"src/app.py", "src/app.py"},
      {"line\nbreak.py", "line\\nbreak.py"},
      {"tab\tand\rreturn", "tab\\tand\\rreturn"},
      // Sets the window title, then the colour: both reach the screen as plain text.
      {"\x1b]0;owned\x07\x1b[31mred.py", "\\x1b]0;owned\\x07\\x1b[31mred.py"},
      {std::string("nul\0.py", 7), "nul\\x00.py"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "2J",
       "c1 \\x9b2J"},                                // CSI as a C1 control
      {"bad \xff\x9b byte", "bad \\xff\\x9b byte"},  // not UTF-8
      {"späť 🌱 ⚠️ 植物 back\\slash", "späť 🌱 ⚠️ 植物 back\\slash"},
      // Would show as "eviltxt.py"; each bidirectional control comes out as an escape instead.
      {"evil\u202eyp.txt", "evil\\u202eyp.txt"},
      {"\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069",
       "\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069"},
      {"שלום עולם 👩\u200d🌾 👁️\u200d🗨️ 👋🏽\u200d",
       "שלום עולם 👩\u200d🌾 👁️\u200d🗨️ 👋🏽\\u200d"},
      // Invisible: "admin" and "ad\u200bmin" would look the same in a table.
      {"ad\u200bmin", "ad\\u200bmin"},
      {"\u200b\u200c\u200d\u2060\ufeff\u00ad\u180e\u2061\u2064",
       "\\u200b\\u200c\\u200d\\u2060\\ufeff\\u00ad\\u180e\\u2061\\u2064"},
      {"a\u200db", "a\\u200db"},  // a joiner between letters hides
      {"tag \U000E0041\U000E007F", "tag \\U000e0041\\U000e007f"},
      // Would break a log record or a table row in two.
      {"one\u2028two\u2029three", "one\\u2028two\\u2029three"},
      {"\u3164\u115f\u1160\uffa0.py", "\\u3164\\u115f\\u1160\\uffa0.py"},
      {"a\u00a0b \u00ac", "a\u00a0b \u00ac"},  // visible or merely unbreaking: kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(printable(c.raw), c.shown);
  }
}

// --- progress bars -------------------------------------------------------------------------

ProgressOptions small_bar(std::FILE* stream) {
  // Four steps on four cells make one cell and 25% per step, and plain ASCII cells keep the
  // expected text easy to count.
  ProgressOptions options;
  options.label = "Working";
  options.length = 4;
  options.width = 4;
  options.fill_char = "#";
  options.empty_char = "-";
  options.stream = stream;
  return options;
}

TEST(ConsoleProgress, RedrawsInPlaceOnATerminal) {
  // With colour off, the expected strings hold just the return to the line start and the code that
  // clears the rest of the line.
  ScopedNoColor no_color("1");
  Sink sink(Sink::Kind::Terminal);
  {
    ProgressBar bar(small_bar(sink.stream()));
    // The bar is drawn as soon as it is built, before any step is done.
    EXPECT_EQ(sink.written(), "\rWorking  ----    0%\x1b[K");
    bar.update();
    EXPECT_EQ(sink.written(), "\rWorking  #---   25%\x1b[K");
    bar.update(2);
    EXPECT_EQ(sink.written(), "\rWorking  ###-   75%\x1b[K");
    // 3 steps done plus 5 would be 8 of 4, and the count stops at 4.
    bar.update(5);  // never beyond the length
    EXPECT_EQ(sink.written(), "\rWorking  ####  100%\x1b[K");
  }
  // The line break comes from the destructor. Until then the cursor stays on the bar's line so
  // that it can be redrawn.
  EXPECT_EQ(sink.written(), "\n");
}

TEST(ConsoleProgress, ColoursItsCellsOnATerminal) {
  ScopedNoColor no_color(std::nullopt);
  Sink sink(Sink::Kind::Terminal);
  ProgressOptions options;
  options.label = "Applying transformations";
  options.length = 2;
  options.width = 4;
  options.show_percent = false;
  options.fill_style = {Colour::Cyan};
  options.stream = sink.stream();
  ProgressBar bar(options);
  bar.update();
  // Nothing was read in between, so this holds both the first drawing and the update. One step of
  // two fills 2 of the 4 cells. With no filled cells, the first drawing has no cyan code at all.
  EXPECT_EQ(sink.written(),
            "\rApplying transformations  \x1b[37m░░░░\x1b[0m\x1b[K"
            "\rApplying transformations  \x1b[36m██\x1b[0m\x1b[37m░░\x1b[0m\x1b[K");
}

// Two steps, a time estimate and no percentage.
ProgressOptions two_steps_with_eta(std::FILE* stream) {
  ProgressOptions options = small_bar(stream);
  options.length = 2;
  options.show_percent = false;
  options.show_eta = true;
  return options;
}

TEST(ConsoleProgress, ShowsTheTimeLeftWhileRunning) {
  ScopedNoColor no_color("1");
  Sink sink(Sink::Kind::Terminal);
  ProgressBar bar(two_steps_with_eta(sink.stream()));
  EXPECT_EQ(sink.written(), "\rWorking  ----\x1b[K");  // nothing to estimate from yet
  bar.update();
  const std::string halfway = sink.written();
  // rfind with position 0 tests for a prefix. The last digit is left open because the estimate
  // depends on how fast the test runs.
  EXPECT_EQ(halfway.rfind("\rWorking  ##--  ETA 00:00:0", 0), 0u) << halfway;
  bar.update();
  EXPECT_EQ(sink.written(), "\rWorking  ####\x1b[K");  // done: no estimate
}

TEST(ConsoleProgress, PrintsOnlyItsLabelOffATerminal) {
  ScopedNoColor no_color(std::nullopt);
  // Colour is allowed here, so the plain result comes from the pipe alone.
  Sink sink(Sink::Kind::Pipe);
  {
    ProgressBar bar(small_bar(sink.stream()));
    bar.update();
    bar.update(3);
  }
  EXPECT_EQ(sink.written(), "Working\n");
}

TEST(ConsoleProgress, EndsItsLineOnceHoweverTheBlockIsLeft) {
  ScopedNoColor no_color("1");
  Sink sink(Sink::Kind::Terminal);
  // Unwinding runs the bar's destructor, which ends the line before the error is handled, so later
  // text does not land on the bar.
  try {
    ProgressBar bar(small_bar(sink.stream()));
    bar.update();
    throw std::runtime_error("stage failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(sink.written(), "\rWorking  ----    0%\x1b[K\rWorking  #---   25%\x1b[K\n");

  {
    ProgressBar bar(small_bar(sink.stream()));
    // finish() ends the line, and the destructor that follows must not end it again: the result
    // has one line break.
    bar.finish();
    bar.update();  // after finishing: nothing more is drawn
  }
  EXPECT_EQ(sink.written(), "\rWorking  ----    0%\x1b[K\n");
}

// What a user sees after a bar over 10 steps ran to its end on a terminal `columns` wide.
std::vector<std::string> finished_bar(unsigned short columns, const std::string& label) {
  PtySession session(
      [label] {
        setenv("NO_COLOR", "1", 1);
        // Bar width and cells are left at their defaults, so the rows show how those fit the
        // terminal.
        ProgressBar bar({.label = label, .length = 10, .show_eta = true});
        for (int step = 0; step < 10; ++step) bar.update();
        return 0;
      },
      columns);
  EXPECT_EQ(session.wait_exit(), 0);
  // The raw output holds all eleven drawings. Laid out at this width, it shows whether any of them
  // wrapped onto a second row.
  return screen_rows(session.screen(), columns);
}

std::string cells(const char* cell, std::size_t count) {
  std::string out;
  // A cell is a character of several bytes, so the string is repeated piece by piece rather than
  // built from one char.
  for (std::size_t i = 0; i < count; ++i) out += cell;
  return out;
}

TEST(ConsoleProgress, FitsTheTerminalWidthWithAShorterBarThenAShorterLabel) {
  struct Case {
    unsigned short columns;
    std::string row;  // the one row the bar leaves behind
  };
  const std::string label = "Analyzing template semantics";  // 28 columns; "  ETA 00:00:00" is kept free
  // One column stays free, and the estimate keeps 14 even when it is not shown. At 80 columns: 79
  // - 28 label - 2 blanks - 6 for the percentage - 14 = 29 cells. At 120 the bar stops at its full
  // 36. At 50 the bar is at its least, 10, so the label gets 49 - 32 = 17 columns: 16 characters
  // and the ellipsis.
  const std::vector<Case> cases = {
      {120, label + "  " + cells("█", 36) + "  100%"},
      {80, label + "  " + cells("█", 29) + "  100%"},
      {61, label + "  " + cells("█", 10) + "  100%"},  // the bar at its shortest
      {50, "Analyzing templa…  " + cells("█", 10) + "  100%"},
      {40, "Analyz…  " + cells("█", 10) + "  100%"},
      {0, label + "  " + cells("█", 29) + "  100%"},  // width unknown: taken as 80
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns");
    const std::vector<std::string> rows = finished_bar(c.columns, label);
    // Every redraw went over the same row: nothing wrapped.
    ASSERT_EQ(rows.size(), 1u) << ::testing::PrintToString(rows);
    EXPECT_EQ(rows[0], c.row);
    // Strictly less: text in the last column could make some terminals move to the next row.
    EXPECT_LT(display_width(rows[0]), c.columns == 0 ? 80u : c.columns);
  }
}

TEST(ConsoleProgress, EscapesControlCharactersInItsLabel) {
  // The literal is split because b is a hex digit and would otherwise belong to the escape \x07.
  const std::vector<std::string> rows = finished_bar(80, "Cloning a\x1b]0;x\x07" "b");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rfind("Cloning a\\x1b]0;x\\x07b  █", 0), 0u) << rows[0];
}

TEST(ConsoleProgress, LinesPrintedWhileABarIsOpenGoAboveIt) {
  PtySession session(
      [] {
        setenv("NO_COLOR", "1", 1);
        echo("Started", {}, stdout, false);  // a line left open: the bar starts below it
        ProgressBar outer({.label = "Collecting metadata", .length = 2, .width = 4});
        heading("Collecting project metadata");
        echo("  Extracted 3 features from README");
        outer.update();
        {
          // An inner bar behaves like printed text for the outer one: its finished line stays
          // above, and the outer bar is drawn again below it.
          ProgressBar inner({.label = "Analyzing README", .length = 1, .show_percent = false, .width = 4});
          inner.update();
        }
        warning("No README file found");
        outer.update();
        return 0;
      },
      80);
  ASSERT_EQ(session.wait_exit(), 0);
  // The outer bar was opened first and ends up lowest, since whatever is printed while it is open
  // goes above it. The empty row is the heading's own leading line break, not a leftover of the
  // bar.
  EXPECT_EQ(screen_rows(session.screen(), 80),
            (std::vector<std::string>{"Started",
                                      "",
                                      "⏳ Collecting project metadata...",
                                      "  Extracted 3 features from README",
                                      "Analyzing README  ████",
                                      "⚠️  No README file found",
                                      "Collecting metadata  ████  100%"}))
      << session.screen();
}

TEST(ConsoleProgress, AQuestionAskedWhileABarIsOpenGetsALineOfItsOwn) {
  PtySession session(
      [] {
        setenv("NO_COLOR", "1", 1);
        ProgressBar bar({.label = "Working", .length = 1, .width = 4});
        const bool answer = confirm("Go on?");
        bar.update();
        // The exit status tells the parent whether the typed y was read as yes.
        return answer ? 0 : 1;
      },
      80);
  // Typing starts once the question is on the screen, so the order of question and answer is
  // fixed.
  ASSERT_TRUE(session.wait_for("Go on? [y/N]: "));
  // The Enter key sends "\r", which the terminal turns into a line break for the program.
  session.type("y\r");
  ASSERT_EQ(session.wait_exit(), 0);
  EXPECT_EQ(screen_rows(session.screen(), 80), (std::vector<std::string>{"Go on? [y/N]: y", "Working  ████  100%"}))
      << session.screen();
}

// --- signs of life while a model call is pending ------------------------------------------

// A model call that takes `duration`, driving the heartbeat as the transport does while it waits.
void pending_call(std::chrono::milliseconds duration) {
  // The call counts as pending for as long as this object lives, so returning from the function is
  // what ends it.
  const heartbeat::PendingCall call;
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    heartbeat::still_waiting();
    // A short sleep between beats means that a second that has passed is shown within about 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(ConsoleWaiting, ABarWithoutAnEstimateShowsTheSecondsOfThePendingCallThenItsLineAgain) {
  ScopedNoColor no_color("1");
  Sink sink(Sink::Kind::Terminal);
  ProgressBar bar(two_steps_with_eta(sink.stream()));
  EXPECT_EQ(sink.written(), "\rWorking  ----\x1b[K");
  // 1300 ms passes one full second but not two, so exactly one waiting text is drawn. The end of
  // the call then draws the plain line again.
  pending_call(std::chrono::milliseconds(1300));
  EXPECT_EQ(sink.written(), "\rWorking  ----  waiting 1s\x1b[K\rWorking  ----\x1b[K");
  pending_call(std::chrono::milliseconds(300));
  EXPECT_EQ(sink.written(), "") << "a call within a second shows nothing";
  // The steps after a call must not bring its waiting text back.
  bar.update();
  bar.update();
  EXPECT_EQ(sink.written().find("waiting"), std::string::npos);
}

// The estimate made when the bar last moved counts down while a call is pending; it never grows
// with the wait, and once it has run out the bar shows the seconds of the pending call instead.
TEST(ConsoleWaiting, TheTimeEstimateNeverGrowsWhileACallIsPending) {
  ScopedNoColor no_color("1");
  Sink sink(Sink::Kind::Terminal);
  ProgressOptions options = two_steps_with_eta(sink.stream());
  options.length = 3;
  ProgressBar bar(options);
  // The first step takes at least 1.1 s, so the two that are left are estimated at 2.2 s or more,
  // and the first figure shown is 2 or higher.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  bar.update();  // two steps left, at a second or more each
  // The wait outlasts an estimate of 2.2 s, so the countdown runs through its lower values.
  pending_call(std::chrono::milliseconds(2300));
  const std::string drawn = sink.written();
  std::vector<int> estimates;
  for (const auto& match : Regex("ETA 00:00:([0-9]{2})").find_all(drawn)) {
    estimates.push_back(std::stoi(*match.group(1)));
  }
  ASSERT_GE(estimates.size(), 2u) << drawn;
  EXPECT_GE(estimates.front(), 2) << drawn;
  // Reading from the back must be ascending, so from the front the figures fall or stay and never
  // rise. Equal neighbours are allowed.
  EXPECT_TRUE(std::is_sorted(estimates.rbegin(), estimates.rend())) << drawn;

  // This step finishes almost at once, so the estimate is zero and has already run out when the
  // call starts. The waiting text takes its place after a second, and the old estimate returns
  // when the call ends.
  ProgressBar quick(two_steps_with_eta(sink.stream()));
  quick.update();  // an estimate of no time at all
  // The drawings made so far are read and thrown away, so the check below sees just those of the
  // pending call.
  sink.written();
  pending_call(std::chrono::milliseconds(1300));
  EXPECT_EQ(sink.written(), "\rWorking  ##--  waiting 1s\x1b[K\rWorking  ##--  ETA 00:00:00\x1b[K");
}

// A job within the current step (a training run) moves the bar by steps of its own.
TEST(ConsoleProgress, AJobWithinAStepShowsItsStepAndFillsItsShare) {
  ScopedNoColor no_color("1");
  Sink sink(Sink::Kind::Terminal);
  ProgressBar bar(two_steps_with_eta(sink.stream()));
  EXPECT_EQ(sink.written(), "\rWorking  ----\x1b[K");
  // Job steps are drawn at most once a second, counted from the last drawing. Sleeping a little
  // over a second lets the next report through.
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  // The number passed is of steps finished, and the text names the one in progress: 0 finished
  // shows as step 1. With 4 of 4 finished it stays at 4.
  heartbeat::step_done("training step", 0, 4);
  EXPECT_EQ(sink.written(), "\rWorking  ----  training step 1 of 4\x1b[K");
  heartbeat::step_done("training step", 2, 4);
  EXPECT_EQ(sink.written(), "") << "at most once a second";
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  heartbeat::step_done("training step", 4, 4);
  // The whole job fills one of the bar's two steps, which is 2 of 4 cells, although update() has
  // not been called yet.
  EXPECT_EQ(sink.written(), "\rWorking  ##--  training step 4 of 4\x1b[K");
  bar.update();
  EXPECT_EQ(sink.written().find("training"), std::string::npos) << "the next step starts afresh";
}

// Every line a bar drew over a training run on a terminal `columns` wide: before the run, while
// it reports its steps, and after.
std::vector<std::string> bar_lines_around_training(unsigned short columns) {
  PtySession session(
      [] {
        setenv("NO_COLOR", "1", 1);
        ProgressBar bar({.label = "Analyzing atoms for potential changes", .length = 2, .show_eta = true});
        bar.update();
        // The first step was drawn just before, so without this pause the report of the training
        // step would be dropped.
        std::this_thread::sleep_for(std::chrono::milliseconds(1050));  // steps are drawn once a second
        // 11 steps finished shows as step 12.
        heartbeat::step_done("training step", 11, 345);
        bar.update();
        return 0;
      },
      columns);
  EXPECT_EQ(session.wait_exit(), 0);
  std::vector<std::string> lines;
  // A drawing is the text between a return to the line start and the code that clears the rest.
  // The pattern allows no escape code inside it, so it depends on colour being off.
  for (const auto& match : Regex("\r([^\r\x1b]+)\x1b\\[K").find_all(session.screen())) lines.push_back(*match.group(1));
  return lines;
}

// The step text of a training run is longer than the room kept for a time estimate: it takes
// its room from the label, which is shortened but never dropped, and the bar keeps its cells;
// where the label can give too little, the step shows its numbers alone.
TEST(ConsoleProgress, ATrainingStepNeitherResizesTheBarNorDropsTheLabel) {
  for (const unsigned short columns : {120, 80, 40}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    const std::vector<std::string> lines = bar_lines_around_training(columns);
    // At least one drawing each before, during and after the training step. The comparison with
    // the first line below needs the list not to be empty.
    ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
    // The step's numbers are never cut: on a narrow line they stand alone.
    const auto training = std::find_if(lines.begin(), lines.end(), [columns](const std::string& line) {
      // At 40 columns the words do not fit beside the label and the bar, so the short form is
      // expected.
      return line.ends_with(columns > 40 ? "training step 12 of 345" : "12/345");
    });
    ASSERT_NE(training, lines.end()) << ::testing::PrintToString(lines);
    const auto cell_count = [](const std::string& line) {
      // The class holds characters of several bytes, and each match is one cell. Filled and empty
      // cells are counted together, so progress does not change the number.
      return Regex("[█░]").find_all(line).size();
    };
    for (const std::string& line : lines) {
      EXPECT_EQ(cell_count(line), cell_count(lines.front())) << line;
      EXPECT_TRUE(line.starts_with("Ana")) << "the label stays: " << line;
      EXPECT_LT(display_width(line), columns) << line;
    }
  }
}

TEST(ConsoleWaiting, AStatusLineCountsTheCallsAndIsGoneWhenTheStagePrints) {
  PtySession session(
      [] {
        setenv("NO_COLOR", "1", 1);
        echo("Started");
        {
          const WaitStatus status("Extracting metadata");
          // The line counts finished calls and the seconds of the whole stage. At one second the
          // 100 ms call is over and the second is running, which gives "1 call, 1s". The last call
          // passes the two-second mark with two finished.
          pending_call(std::chrono::milliseconds(100));
          pending_call(std::chrono::milliseconds(1200));
          // Printing clears the status line first, so the message gets a clean row. The status is
          // drawn again while the next call waits.
          success("Extracted metadata");
          pending_call(std::chrono::milliseconds(1200));
        }
        echo("Done");
        return 0;
      },
      80);
  ASSERT_EQ(session.wait_exit(), 0);
  const std::string& screen = session.screen();
  EXPECT_NE(screen.find("\rExtracting metadata: 1 call, 1s\x1b[K"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\rExtracting metadata: 2 calls, 2s\x1b[K"), std::string::npos) << screen;
  EXPECT_EQ(screen_rows(screen, 80),
            (std::vector<std::string>{"Started", "✅ Extracted metadata", "Done"}))
      << screen;
}

// Calls of a tenth of a second never make one wait a second; the line shows all the same, and is
// drawn no more than once a second. The total is what the stage and the work it calls announce.
TEST(ConsoleWaiting, ShortCallsAreCountedOfTheirTotalAtMostOnceASecond) {
  // 32 columns are just enough for the shortened label: "Extracting…: 10 of 30 calls, 3s" takes
  // 31, and the full label would need 8 more.
  constexpr unsigned short kColumns = 32;
  PtySession session(
      [] {
        setenv("NO_COLOR", "1", 1);
        const auto started = std::chrono::steady_clock::now();
        {
          const WaitStatus status("Extracting metadata", 20);
          // The 20 calls given to the status and these 10 are added up, which is the 30 that the
          // line shows.
          heartbeat::expect_calls(10);
          for (int call = 0; call < 30; ++call) pending_call(std::chrono::milliseconds(100));
        }
        // Thirty calls of 100 ms take 3 s or more depending on the machine, so the limit on
        // drawings is taken from the measured time. It is rounded down because a drawing needs a
        // full second before it.
        const auto took = std::chrono::steady_clock::now() - started;
        echo("took " + std::to_string(std::chrono::floor<std::chrono::seconds>(took).count()));
        return 0;
      },
      kColumns);
  ASSERT_EQ(session.wait_exit(), 0);
  const std::string& screen = session.screen();
  const auto took = Regex("took ([0-9]+)").search(screen);
  ASSERT_TRUE(took) << screen;
  const auto drawn = Regex("\\r([^\\r\\x1b]+)\\x1b\\[K").find_all(screen);
  ASSERT_FALSE(drawn.empty()) << screen;
  EXPECT_LE(drawn.size(), static_cast<std::size_t>(std::stoi(*took->group(1)))) << screen;
  // The label gives way to the figures on a narrow terminal.
  const Regex line("Extracting…: [0-9]+ of 30 calls, [0-9]+s");
  for (const auto& draw : drawn) {
    EXPECT_TRUE(line.full_match(*draw.group(1))) << *draw.group(1);
    EXPECT_LT(display_width(*draw.group(1)), kColumns);
  }
  // The status line was erased when its block ended, so the next text starts on the very first
  // row.
  EXPECT_EQ(screen_rows(screen, kColumns).front(), "took " + *took->group(1)) << "no trace left";
}

TEST(ConsoleWaiting, NothingIsShownWhereLinesCannotBeRedrawn) {
  {
    // The call is longer than a second and would be drawn at a terminal, so the empty result is
    // due to the stream.
    OutputCapture captured;
    {
      const WaitStatus status("Extracting metadata");
      pending_call(std::chrono::milliseconds(1200));
    }
    EXPECT_EQ(captured.text(), "") << "on a pipe";
  }
  PtySession session(
      [] {
        setenv("TERM", "dumb", 1);
        // With NO_COLOR out of the way, the missing colour comes from TERM alone.
        unsetenv("NO_COLOR");
        success("Detected 1 LLM atoms");
        {
          ProgressBar bar({.label = "Analyzing semantics", .length = 1, .show_eta = true});
          // A status inside an open bar and one on its own are both tried, and neither may write
          // anything. The bar falls back to its label and a line break, as on a pipe.
          const WaitStatus status("Extracting metadata");
          pending_call(std::chrono::milliseconds(1200));
          bar.update();
        }
        const WaitStatus status("Extracting metadata");
        pending_call(std::chrono::milliseconds(1200));
        return 0;
      },
      80);
  ASSERT_EQ(session.wait_exit(), 0);
  EXPECT_EQ(session.screen(), "✅ Detected 1 LLM atoms\r\nAnalyzing semantics\r\n")
      << "TERM=dumb: no colour, no redraw";
}

TEST(ConsoleWrap, BreaksAtBlanksAndIndentsTheLinesAfterTheFirst) {
  struct Case {
    std::string text;
    std::size_t columns;
    std::string wrapped;
  };
  // Widths are display columns and include the indent. "   First failure: no" is exactly 20 and
  // stays whole. A word longer than a line starts on a new one and is cut there, after 17
  // characters beside an indent of 3. A Chinese character takes two columns, so 8 columns hold
  // four of them; the next line has 3 + 4 taken, and " x" would make 9.
  const std::vector<Case> cases = {
      {"   First failure: no key (details in log)", 80,
       "   First failure: no key (details in log)"},
      {"   First failure: no key known (details in log)", 20,
       "   First failure: no\n   key known\n   (details in log)"},
      {"   a /a/very/long/path/name/that/cannot/break b", 20,
       "   a\n   /a/very/long/path\n   /name/that/cannot\n   /break b"},
      {"植物植物植物 x", 8, "植物植物\n   植物\n   x"},
      {"", 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string wrapped = wrap(c.text, c.columns, "   ");
    EXPECT_EQ(wrapped, c.wrapped);
    for (const std::string& line : text::split(wrapped, "\n"))
      EXPECT_LE(display_width(line), c.columns) << line;
  }
}

// --- prompts on piped input ----------------------------------------------------------------

TEST(ConsolePrompt, ConfirmAnswers) {
  struct Case {
    std::string typed;
    bool answer;
    std::string shown;
  };
  const std::string ask = "Remove it? [y/N]: ";
  // Case and outer blanks do not matter. An answer that is neither yes nor no brings a hint and
  // the question again. The typed text is missing from `shown` because piped input is not echoed.
  const std::vector<Case> cases = {
      {"y\n", true, ask},
      {"Y\n", true, ask},
      {"yes\n", true, ask},
      {" YeS \n", true, ask},
      {"n\n", false, ask},
      {"NO\n", false, ask},
      {"\n", false, ask},  // the default is no
      {"maybe\ny\n", true, ask + "Please answer y or n.\n" + ask},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("typed: " + c.typed);
    StdinFeed input(c.typed);
    OutputCapture out;
    EXPECT_EQ(confirm("Remove it?"), c.answer);
    EXPECT_EQ(out.text(), c.shown);
  }
}

TEST(ConsolePrompt, EndOfInputAbandonsThePrompt) {
  struct Case {
    std::string name;
    std::string typed;
    std::function<void()> ask;
  };
  // The end of input is not the same as an empty line: the default "guest" is not used. After
  // "maybe" the question is asked again, and the missing second answer must end the prompt rather
  // than repeat it forever.
  const std::vector<Case> cases = {
      {"confirm", "", [] { confirm("Remove it?"); }},
      {"confirm after an invalid answer", "maybe\n", [] { confirm("Remove it?"); }},
      {"prompt", "", [] { prompt("Name", "guest"); }},
      {"hidden prompt", "", [] { prompt_hidden("API key"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StdinFeed input(c.typed);
    OutputCapture out;
    EXPECT_THROW(c.ask(), Abort);
  }
}

TEST(ConsolePrompt, PromptAnswersAndDefaults) {
  struct Case {
    std::string default_value;
    std::string typed;
    std::string answer;
    std::string shown;
  };
  // The default is shown in brackets only when there is one. In the last case input ends right
  // after "Ada"; the text read so far counts as the answer, and the prompt is abandoned only if
  // nothing was read at all.
  const std::vector<Case> cases = {
      {"", "Ada\n", "Ada", "Name: "},
      {"", "\n", "", "Name: "},
      {"guest", "\n", "guest", "Name [guest]: "},
      {"guest", "Ada\n", "Ada", "Name [guest]: "},
      {"", "Ada", "Ada", "Name: "},  // last line without a line break
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("typed: " + c.typed);
    StdinFeed input(c.typed);
    OutputCapture out;
    EXPECT_EQ(prompt("Name", c.default_value), c.answer);
    EXPECT_EQ(out.text(), c.shown);
  }
}

TEST(ConsolePrompt, EachPromptTakesOneLine) {
  // The prompts share one input, so none may swallow the lines meant for the next. An empty line
  // is an answer of its own and does not shift the others.
  StdinFeed input("sk-first\n\nsk-third\n");
  OutputCapture out;
  EXPECT_EQ(prompt_hidden("Enter default API key for openai"), "sk-first");
  EXPECT_EQ(prompt_hidden("Enter API key for gpt-4o"), "");
  EXPECT_EQ(prompt_hidden("Enter API key for gpt-4o-mini"), "sk-third");
  // The line break that the user's Enter would have shown follows every hidden answer.
  EXPECT_EQ(out.text(),
            "Enter default API key for openai: \n"
            "Enter API key for gpt-4o: \n"
            "Enter API key for gpt-4o-mini: \n");
}

// --- prompts at a terminal -----------------------------------------------------------------

extern "C" void count_interrupt(int) {}

// Runs `ask` at a terminal and reports how it ended and what it left behind: whether the
// terminal echoes again and whether the caller's SIGINT handler and signal mask are back.
std::function<int()> reporting_child(std::function<std::string()> ask) {
  return [ask] {
    struct sigaction own {};
    // This handler does nothing. Its address identifies the caller's own handler, so the report
    // can tell whether a prompt put it back.
    own.sa_handler = count_interrupt;
    sigaction(SIGINT, &own, nullptr);
    std::string outcome;
    try {
      outcome = ask();
    } catch (const Interrupted&) {
      outcome = "interrupted";
    } catch (const Abort&) {
      outcome = "aborted";
    }
    termios settings{};
    tcgetattr(STDIN_FILENO, &settings);
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    sigset_t blocked;
    // With no set given, the first argument is ignored and the call just reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    // The report is made inside the child, after the prompt has returned or thrown, because the
    // terminal settings and signal state must be seen before the process ends.
    std::printf("[%s echo=%s handler=%s sigint=%s]\n", outcome.c_str(), (settings.c_lflag & ECHO) ? "on" : "off",
                now.sa_handler == count_interrupt ? "kept" : "lost",
                sigismember(&blocked, SIGINT) ? "blocked" : "unblocked");
    return 0;
  };
}

TEST(ConsoleHiddenInput, HidesTypingAndRestoresTheTerminalOnEveryPath) {
  struct Case {
    std::string keys;
    std::string report;
  };
  // \x03 is Ctrl-C. \x04 is Ctrl-D, which on an empty line means the end of input, so it abandons
  // the prompt instead of giving an empty answer.
  const std::vector<Case> cases = {
      {"s3cret\r", "[answer=match echo=on handler=kept sigint=unblocked]"},
      {"s3c\x03", "[interrupted echo=on handler=kept sigint=unblocked]"},
      {"\x04", "[aborted echo=on handler=kept sigint=unblocked]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    PtySession session(reporting_child([] {
      // The child reports just whether the answer matched. Printing the answer itself would put
      // "s3c" on the screen and defeat the last check.
      return prompt_hidden("API key") == "s3cret" ? std::string("answer=match") : std::string("answer=other");
    }));
    ASSERT_TRUE(session.wait_for("API key: "));
    // Echo has to be off by the time the question is visible, since the user may start typing from
    // that moment.
    EXPECT_EQ(session.settings().c_lflag & ECHO, 0u) << "echo is on while the answer is typed";
    session.type(c.keys);
    ASSERT_EQ(session.wait_exit(), 0) << session.screen();
    EXPECT_NE(session.screen().find(c.report), std::string::npos) << session.screen();
    // "s3c" is the start of both typed texts, so it also catches a few characters shown before the
    // interrupt.
    EXPECT_EQ(session.screen().find("s3c"), std::string::npos) << "typed text shown: " << session.screen();
  }
}

TEST(ConsoleTerminalPrompt, CtrlCInterruptsEveryKindOfPrompt) {
  struct Case {
    std::string name;
    std::function<std::string()> ask;
  };
  // The returned text is used only if a prompt fails to be interrupted. The report would then show
  // that text, such as "guest", in place of "interrupted".
  const std::vector<Case> cases = {
      {"confirm", [] { return std::string(confirm("Remove it?") ? "yes" : "no"); }},
      {"prompt", [] { return prompt("Name", "guest"); }},
      {"hidden prompt", [] { return prompt_hidden("API key"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtySession session(reporting_child(c.ask));
    // All three questions end in ": ", so one wait serves them all.
    ASSERT_TRUE(session.wait_for(": "));
    session.type("\x03");
    ASSERT_EQ(session.wait_exit(), 0) << session.screen();
    EXPECT_NE(session.screen().find("[interrupted echo=on handler=kept sigint=unblocked]"), std::string::npos)
        << session.screen();
  }
}

TEST(ConsoleTerminalPrompt, IgnoredCtrlCStaysIgnored) {
  PtySession session([] {
    // A program may be started with SIGINT ignored. A prompt that put its own handler over that
    // would be interrupted by the Ctrl-C below.
    signal(SIGINT, SIG_IGN);
    std::printf("[%s]\n", prompt("Name").c_str());
    return 0;
  });
  ASSERT_TRUE(session.wait_for("Name: "));
  // The terminal turns this key into a signal and does not pass it on as text, so the answer is
  // plain "Ada".
  session.type("\x03");
  session.type("Ada\r");
  ASSERT_EQ(session.wait_exit(), 0) << session.screen();
  EXPECT_NE(session.screen().find("[Ada]"), std::string::npos) << session.screen();
}

}  // namespace
}  // namespace ravik::console
