#include "ravik/commands/init/nearest_lines.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <queue>
#include <tuple>

namespace ravik::commands {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr int kLeft = 0;
constexpr int kRight = 1;

// The free places on one line, each side in list order, and the neighbouring lines that still
// hold free places. Places only ever leave a line, always its first free one of a side.
struct Line {
  double at = 0;
  std::array<std::vector<std::size_t>, 2> places;
  std::array<std::size_t, 2> head = {0, 0};
  std::size_t before = kNone;
  std::size_t after = kNone;

  bool holds(int side) const { return head[side] < places[side].size(); }
  bool empty() const { return !holds(kLeft) && !holds(kRight); }
  std::size_t first(int side) const { return places[side][head[side]]; }
};

struct Pairing {
  double gap;
  std::size_t left;
  std::size_t right;
  std::size_t left_line;
  std::size_t right_line;

  bool operator>(const Pairing& other) const {
    return std::tie(gap, left, right) > std::tie(other.gap, other.left, other.right);
  }
};

class Pairer {
 public:
  Pairer(const std::vector<std::optional<double>>& lefts,
         const std::vector<std::optional<double>>& rights)
      : taken_{std::vector<bool>(lefts.size()), std::vector<bool>(rights.size())} {
    gather(lefts, rights);
  }

  std::vector<std::pair<std::size_t, std::size_t>> run() {
    pair_on_same_lines();
    link();
    while (!heap_.empty()) {
      const Pairing next = heap_.top();
      heap_.pop();
      if (taken_[kLeft][next.left] || taken_[kRight][next.right]) continue;
      take(next.left, next.right);
      ++lines_[next.left_line].head[kLeft];
      ++lines_[next.right_line].head[kRight];
      settle_after_taking(next.left_line, next.right_line);
    }
    pair_the_rest();
    return pairs_;
  }

 private:
  void gather(const std::vector<std::optional<double>>& lefts,
              const std::vector<std::optional<double>>& rights) {
    std::vector<std::tuple<double, int, std::size_t>> placed;
    placed.reserve(lefts.size() + rights.size());
    const auto add = [&](const std::vector<std::optional<double>>& lines, int side) {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] && std::isfinite(*lines[i])) placed.emplace_back(*lines[i], side, i);
      }
    };
    add(lefts, kLeft);
    add(rights, kRight);
    std::sort(placed.begin(), placed.end());
    for (const auto& [at, side, place] : placed) {
      if (lines_.empty() || lines_.back().at != at) {
        lines_.emplace_back();
        lines_.back().at = at;
      }
      lines_.back().places[side].push_back(place);
    }
  }

  void take(std::size_t left, std::size_t right) {
    taken_[kLeft][left] = taken_[kRight][right] = true;
    pairs_.emplace_back(left, right);
  }

  // At no distance, the first free left of a line takes its first free right, and so on.
  void pair_on_same_lines() {
    for (Line& line : lines_) {
      while (line.holds(kLeft) && line.holds(kRight)) {
        take(line.first(kLeft), line.first(kRight));
        ++line.head[kLeft];
        ++line.head[kRight];
      }
    }
  }

  void link() {
    std::size_t last = kNone;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].empty()) continue;
      lines_[i].before = last;
      if (last != kNone) lines_[last].after = i;
      last = i;
    }
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (!lines_[i].empty()) weigh(i, lines_[i].after);
    }
  }

  // Offers the first free places of two neighbouring lines, when one holds lefts and the other
  // rights (a line never holds free places of both sides once same-line pairs are taken).
  void weigh(std::size_t above, std::size_t below) {
    if (above == kNone || below == kNone) return;
    const Line& a = lines_[above];
    const Line& b = lines_[below];
    if (a.empty() || b.empty()) return;
    const double gap = b.at - a.at;
    if (a.holds(kLeft) && b.holds(kRight)) {
      heap_.push({gap, a.first(kLeft), b.first(kRight), above, below});
    } else if (a.holds(kRight) && b.holds(kLeft)) {
      heap_.push({gap, b.first(kLeft), a.first(kRight), below, above});
    }
  }

  void unlink(std::size_t i) {
    const Line& line = lines_[i];
    if (line.before != kNone) lines_[line.before].after = line.after;
    if (line.after != kNone) lines_[line.after].before = line.before;
  }

  // A line that was emptied leaves its neighbours next to each other; one that still holds
  // places offers its new first one to both neighbours.
  void settle_after_taking(std::size_t left_line, std::size_t right_line) {
    for (const std::size_t i : {left_line, right_line}) {
      if (lines_[i].empty()) unlink(i);
    }
    for (const std::size_t i : {left_line, right_line}) {
      if (lines_[i].empty()) {
        weigh(lines_[i].before, lines_[i].after);
      } else {
        weigh(lines_[i].before, i);
        weigh(i, lines_[i].after);
      }
    }
  }

  // What is left is endlessly far apart: in list order, the first free left takes the first
  // free right.
  void pair_the_rest() {
    std::size_t right = 0;
    for (std::size_t left = 0; left < taken_[kLeft].size(); ++left) {
      if (taken_[kLeft][left]) continue;
      while (right < taken_[kRight].size() && taken_[kRight][right]) ++right;
      if (right == taken_[kRight].size()) return;
      take(left, right);
    }
  }

  std::array<std::vector<bool>, 2> taken_;
  std::vector<Line> lines_;
  std::priority_queue<Pairing, std::vector<Pairing>, std::greater<Pairing>> heap_;
  std::vector<std::pair<std::size_t, std::size_t>> pairs_;
};

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> pair_nearest_lines(
    const std::vector<std::optional<double>>& lefts,
    const std::vector<std::optional<double>>& rights) {
  return Pairer(lefts, rights).run();
}

}  // namespace ravik::commands
