#pragma once
// Pairs two lists of places in one file by their lines, nearest first: what a re-run does with
// the stored atoms and the detections of one call that may have moved up or down its file.
//
// The pairs are those that sorting every (left, right) pairing by the distance of their lines,
// then by the left's place in its list, then by the right's, and taking each pairing whose two
// sides are both still free, would give; a place without a line is at an endless distance from
// every other. They are found without making those pairings: the closest free pair of a left
// and a right always lies on two neighbouring lines that hold places, so only neighbours are
// weighed, one heap entry each, n log n in all and linear in memory.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace ravik::commands {

// Pairs of (place in `lefts`, place in `rights`), in the order they were made.
std::vector<std::pair<std::size_t, std::size_t>> pair_nearest_lines(
    const std::vector<std::optional<double>>& lefts,
    const std::vector<std::optional<double>>& rights);

}  // namespace ravik::commands
