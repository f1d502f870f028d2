#include "ravik/commands/init/moved_calls.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "ravik/base/text.h"
#include "ravik/commands/init/nearest_lines.h"

namespace ravik::commands {
namespace {

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// Places in the stored and the found lists.
struct Sides {
  std::vector<std::size_t> stored;
  std::vector<std::size_t> found;
};

std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// How many folders one must go up from one file's folder and down again to reach the other's.
std::size_t folder_distance(const std::string& a, const std::string& b) {
  std::vector<std::string> up = text::split(a, "/");
  std::vector<std::string> down = text::split(b, "/");
  up.pop_back();
  down.pop_back();
  std::size_t common = 0;
  while (common < up.size() && common < down.size() && up[common] == down[common]) ++common;
  return (up.size() - common) + (down.size() - common);
}

// The scopes a scope could have been before or after one of its names changed: the scope with
// one name blanked, for each of its names. Two scopes of equal depth that differ in one name
// share exactly one of these.
std::vector<std::string> one_name_changed(const std::string& scope) {
  if (scope.empty()) return {};
  const std::vector<std::string> names = text::split(scope, ".");
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::vector<std::string> blanked = names;
    blanked[i] = "\x01";
    keys.push_back(std::to_string(i) + "/" + text::join(blanked, "."));
  }
  return keys;
}

// How alike two files are by their calls: the calls they share over the calls of the larger.
// REQUIRES: both lists sorted.
double likeness(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t shared = 0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++shared, ++i, ++j;
    }
  }
  const std::size_t larger = std::max(a.size(), b.size());
  return larger == 0 ? 0.0 : static_cast<double>(shared) / static_cast<double>(larger);
}

class MovedCalls {
 public:
  MovedCalls(const std::vector<CallPlace>& stored, const std::vector<CallPlace>& found,
             const FileCalls& before, const FileCalls& after)
      : stored_(stored),
        found_(found),
        before_(before),
        after_(after),
        stored_taken_(stored.size(), false),
        found_taken_(found.size(), false) {}

  Pairs run() {
    std::map<std::string, Sides> by_file;
    for (std::size_t s = 0; s < stored_.size(); ++s) by_file[stored_[s].file].stored.push_back(s);
    for (std::size_t f = 0; f < found_.size(); ++f) by_file[found_[f].file].found.push_back(f);
    for (const auto& [file, sides] : by_file) pair_in(sides);
    for (const auto& [old_file, new_file] : moved_files()) {
      pair_in({free(by_file[old_file].stored, stored_taken_),
               free(by_file[new_file].found, found_taken_)});
    }
    pair_alone([](const CallPlace& place) { return place.kind + "\n" + place.mark.text(); });
    pair_alone([](const CallPlace& place) { return place.kind + "\n" + place.mark.call; });
    return pairs_;
  }

 private:
  static std::vector<std::size_t> free(const std::vector<std::size_t>& places,
                                       const std::vector<bool>& taken) {
    std::vector<std::size_t> left;
    for (const std::size_t place : places) {
      if (!taken[place]) left.push_back(place);
    }
    return left;
  }

  Sides free(const Sides& sides) const {
    return {free(sides.stored, stored_taken_), free(sides.found, found_taken_)};
  }

  void take(std::size_t s, std::size_t f) {
    stored_taken_[s] = found_taken_[f] = true;
    pairs_.emplace_back(s, f);
  }

  // The calls of one scope (or of two scopes taken as one renamed), nearest line first.
  void pair_by_lines(const Sides& sides) {
    std::vector<std::optional<double>> found_lines;
    std::vector<std::optional<double>> stored_lines;
    for (const std::size_t f : sides.found) found_lines.push_back(found_[f].line);
    for (const std::size_t s : sides.stored) stored_lines.push_back(stored_[s].line);
    for (const auto& [f, s] : pair_nearest_lines(found_lines, stored_lines)) {
      take(sides.stored[s], sides.found[f]);
    }
  }

  // Calls of one kind within one file, or within an old and a new file taken as one.
  void pair_in(const Sides& places) {
    std::map<std::pair<std::string, std::string>, Sides> by_call;
    for (const std::size_t s : places.stored) {
      by_call[{stored_[s].kind, stored_[s].mark.call}].stored.push_back(s);
    }
    for (const std::size_t f : places.found) {
      by_call[{found_[f].kind, found_[f].mark.call}].found.push_back(f);
    }
    for (const auto& [call, sides] : by_call) {
      if (sides.stored.empty() || sides.found.empty()) continue;
      pair_same_scopes(sides);
      pair_renamed_scopes(free(sides));
      pair_same_lines(free(sides));
      const Sides left = free(sides);
      if (left.stored.size() == 1 && left.found.size() == 1) {
        take(left.stored.front(), left.found.front());
      }
    }
  }

  void pair_same_scopes(const Sides& sides) {
    std::map<std::string, Sides> by_scope;
    for (const std::size_t s : sides.stored) by_scope[stored_[s].mark.scope].stored.push_back(s);
    for (const std::size_t f : sides.found) by_scope[found_[f].mark.scope].found.push_back(f);
    for (const auto& [scope, same] : by_scope) {
      if (!same.stored.empty() && !same.found.empty()) pair_by_lines(same);
    }
  }

  // A stored scope and a found one that differ in one name only, each the only such scope for
  // the other: a function or class renamed. Their calls pair as calls of one scope.
  void pair_renamed_scopes(const Sides& sides) {
    std::map<std::string, Sides> by_scope;
    for (const std::size_t s : sides.stored) by_scope[stored_[s].mark.scope].stored.push_back(s);
    for (const std::size_t f : sides.found) by_scope[found_[f].mark.scope].found.push_back(f);
    std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> near;
    for (const auto& [scope, calls] : by_scope) {
      for (const std::string& key : one_name_changed(scope)) {
        if (!calls.stored.empty()) near[key].first.insert(scope);
        if (!calls.found.empty()) near[key].second.insert(scope);
      }
    }
    std::map<std::string, std::set<std::string>> counterparts;  // either side's scope
    for (const auto& [key, scopes] : near) {
      for (const std::string& old_scope : scopes.first) {
        for (const std::string& new_scope : scopes.second) {
          counterparts["s" + old_scope].insert(new_scope);
          counterparts["f" + new_scope].insert(old_scope);
        }
      }
    }
    for (const auto& [scope, calls] : by_scope) {
      if (calls.stored.empty()) continue;
      const auto found_scopes = counterparts.find("s" + scope);
      if (found_scopes == counterparts.end() || found_scopes->second.size() != 1) continue;
      const std::string& new_scope = *found_scopes->second.begin();
      if (counterparts["f" + new_scope].size() != 1) continue;
      pair_by_lines({calls.stored, by_scope[new_scope].found});
    }
  }

  // A call that stayed on its line, when no other call of its kind is left on that line.
  void pair_same_lines(const Sides& sides) {
    std::map<double, Sides> by_line;
    for (const std::size_t s : sides.stored) {
      if (stored_[s].line) by_line[*stored_[s].line].stored.push_back(s);
    }
    for (const std::size_t f : sides.found) {
      if (found_[f].line) by_line[*found_[f].line].found.push_back(f);
    }
    for (const auto& [line, same] : by_line) {
      if (same.stored.size() == 1 && same.found.size() == 1) {
        take(same.stored.front(), same.found.front());
      }
    }
  }

  using Rank = std::tuple<double, int, long long>;  // larger is better
  using Ranked = std::vector<std::tuple<std::string, std::string, Rank>>;

  // The old and new files that share a kind of call left unpaired, ranked as a move: by the
  // likeness of their calls, then the same base name, then the nearest folder.
  Ranked ranked_file_pairs() const {
    std::map<std::pair<std::string, std::string>,
             std::pair<std::set<std::string>, std::set<std::string>>>
        by_call;
    for (std::size_t s = 0; s < stored_.size(); ++s) {
      if (!stored_taken_[s])
        by_call[{stored_[s].kind, stored_[s].mark.call}].first.insert(stored_[s].file);
    }
    for (std::size_t f = 0; f < found_.size(); ++f) {
      if (!found_taken_[f])
        by_call[{found_[f].kind, found_[f].mark.call}].second.insert(found_[f].file);
    }
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& [call, files] : by_call) {
      for (const std::string& old_file : files.first) {
        for (const std::string& new_file : files.second) {
          if (old_file != new_file) pairs.emplace(old_file, new_file);
        }
      }
    }
    Ranked ranked;
    for (const auto& [old_file, new_file] : pairs) {
      ranked.emplace_back(old_file, new_file,
                          Rank(likeness(calls_of(before_, old_file), calls_of(after_, new_file)),
                               base_name(old_file) == base_name(new_file) ? 1 : 0,
                               -static_cast<long long>(folder_distance(old_file, new_file))));
    }
    return ranked;
  }

  // Old files paired with new ones as moved: each the other's best match, with no other file as
  // good. Rounds repeat, since a pair made can leave another file's best without a rival.
  std::vector<std::pair<std::string, std::string>> moved_files() const {
    struct Best {
      Rank rank;
      std::string other;
      bool tied = false;
    };
    const auto offer = [](std::map<std::string, Best>& bests, const std::string& file,
                          const std::string& other, const Rank& rank) {
      const auto [entry, first] = bests.try_emplace(file, Best{rank, other});
      if (first) return;
      if (rank > entry->second.rank) {
        entry->second = {rank, other};
      } else if (rank == entry->second.rank) {
        entry->second.tied = true;
      }
    };
    const Ranked ranked = ranked_file_pairs();
    std::vector<std::pair<std::string, std::string>> moved;
    std::set<std::string> paired_old;
    std::set<std::string> paired_new;
    for (bool more = true; more;) {
      std::map<std::string, Best> best_old;
      std::map<std::string, Best> best_new;
      for (const auto& [old_file, new_file, rank] : ranked) {
        if (paired_old.count(old_file) || paired_new.count(new_file)) continue;
        offer(best_old, old_file, new_file, rank);
        offer(best_new, new_file, old_file, rank);
      }
      more = false;
      for (const auto& [old_file, best] : best_old) {
        const Best& back = best_new.at(best.other);
        if (best.tied || back.tied || back.other != old_file) continue;
        moved.emplace_back(old_file, best.other);
        paired_old.insert(old_file);
        paired_new.insert(best.other);
        more = true;
      }
    }
    return moved;
  }

  static const std::vector<std::string>& calls_of(const FileCalls& calls, const std::string& file) {
    static const std::vector<std::string> none;
    const auto found = calls.find(file);
    return found == calls.end() ? none : found->second;
  }

  // Across files, the calls whose key names exactly one of each side still free.
  template <class Key>
  void pair_alone(const Key& key_of) {
    std::map<std::string, Sides> by_key;
    for (std::size_t s = 0; s < stored_.size(); ++s) {
      if (!stored_taken_[s]) by_key[key_of(stored_[s])].stored.push_back(s);
    }
    for (std::size_t f = 0; f < found_.size(); ++f) {
      if (!found_taken_[f]) by_key[key_of(found_[f])].found.push_back(f);
    }
    for (const auto& [key, sides] : by_key) {
      if (sides.stored.size() == 1 && sides.found.size() == 1) {
        take(sides.stored.front(), sides.found.front());
      }
    }
  }

  const std::vector<CallPlace>& stored_;
  const std::vector<CallPlace>& found_;
  const FileCalls& before_;
  const FileCalls& after_;
  std::vector<bool> stored_taken_;
  std::vector<bool> found_taken_;
  Pairs pairs_;
};

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> pair_moved_calls(
    const std::vector<CallPlace>& stored, const std::vector<CallPlace>& found,
    const FileCalls& before, const FileCalls& after) {
  return MovedCalls(stored, found, before, after).run();
}

}  // namespace ravik::commands
