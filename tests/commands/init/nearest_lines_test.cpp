// The nearest-first pairing by line gives what weighing every pairing gives, without weighing them.

#include "ravik/commands/init/nearest_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>

namespace ravik::commands {
namespace {

using Lines = std::vector<std::optional<double>>;
using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// Every pairing sorted by distance, then left, then right; each taken while both sides are free.
Pairs each_with_each(const Lines& lefts, const Lines& rights) {
  std::vector<std::tuple<double, std::size_t, std::size_t>> all;
  for (std::size_t l = 0; l < lefts.size(); ++l) {
    for (std::size_t r = 0; r < rights.size(); ++r) {
      const double gap = lefts[l] && rights[r] ? std::fabs(*lefts[l] - *rights[r])
                                               : std::numeric_limits<double>::infinity();
      all.emplace_back(gap, l, r);
    }
  }
  std::sort(all.begin(), all.end());
  std::vector<bool> left_taken(lefts.size());
  std::vector<bool> right_taken(rights.size());
  Pairs pairs;
  for (const auto& [gap, l, r] : all) {
    if (left_taken[l] || right_taken[r]) continue;
    left_taken[l] = right_taken[r] = true;
    pairs.emplace_back(l, r);
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

Pairs sorted(Pairs pairs) {
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

TEST(PairNearestLinesTest, ShiftedIdenticalCallsPairInOrder) {
  // A line inserted at the top: every call one line down, the nearest stored one is its own.
  Lines stored;
  Lines found;
  for (int line = 1; line <= 5; ++line) {
    stored.push_back(line * 2);
    found.push_back(line * 2 + 1);
  }
  EXPECT_EQ(sorted(pair_nearest_lines(found, stored)),
            (Pairs{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}));
}

TEST(PairNearestLinesTest, GivesWhatWeighingEveryPairingGives) {
  // Small line ranges make ties and shared lines common; some places have no line.
  std::mt19937 random(20261218);
  for (int round = 0; round < 3000; ++round) {
    const auto lines = [&](std::size_t count, int span) {
      Lines drawn;
      for (std::size_t i = 0; i < count; ++i) {
        if (random() % 9 == 0) {
          drawn.push_back(std::nullopt);
        } else {
          drawn.push_back(static_cast<double>(random() % span));
        }
      }
      return drawn;
    };
    const int span = 1 + static_cast<int>(random() % 12);
    const Lines lefts = lines(random() % 8, span);
    const Lines rights = lines(random() % 8, span);
    SCOPED_TRACE(round);
    ASSERT_EQ(sorted(pair_nearest_lines(lefts, rights)), each_with_each(lefts, rights));
  }
}

}  // namespace
}  // namespace ravik::commands
