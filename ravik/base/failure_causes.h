#pragma once
// Why the items of a stage failed, carried from where each cause is known (the model gateway,
// a reply reader, a stage's own error handling) to the stage's terminal lines. A stage opens a
// `FailureCauses` around its work; code below it calls `note_failure` wherever a failure is
// known, without knowing whether anyone listens. One failed item notes one cause, the deepest:
// code that handles a failure whose cause may already have been noted further down (a reply
// that is an error text, an error raised by something that called a model) notes through an
// `ItemCause`, which keeps quiet when a cause was noted during the item.
//
// A cause is a short text that does not name the item (not "atom 3f2a has no template" but
// "no template to learn from"), so that items failing alike are counted together. Two texts
// count as one cause when they differ only in the name of a temporary folder of ours (a
// training run's ".incomplete-XXXXXX", a clone's ".cloning-<pid>"), and a text that repeats an
// earlier cause with a remark in parentheses after it ("... within 3 s (earlier in this run;
// not asked again)") counts with that cause; the text shown is the first one noted.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ravik {

// The causes noted while it is alive, each with the number of times it was noted, in the order
// of their first noting. Scopes nest: a cause goes to every open scope, so a command run inside
// another command's stage reports to both. For the calling thread only.
class FailureCauses {
 public:
  struct Cause {
    std::string text;
    std::size_t count = 0;
  };

  FailureCauses();
  ~FailureCauses();
  FailureCauses(const FailureCauses&) = delete;
  FailureCauses& operator=(const FailureCauses&) = delete;

  const std::vector<Cause>& causes() const { return causes_; }
  // The first cause noted; nullopt when none was.
  std::optional<std::string> first() const;
  // How many failures were noted while the scope was open.
  std::size_t count() const { return count_; }

 private:
  friend void note_failure(std::string_view cause);
  FailureCauses* outer_;
  std::vector<Cause> causes_;
  std::unordered_map<std::string, std::size_t> place_;  // cause key -> index in causes_
  std::size_t count_ = 0;
};

// Offers `cause` to the open scopes; nothing happens when none is open.
void note_failure(std::string_view cause);

// One item of work (an atom, a file, a model call and the reading of its reply), from
// construction on.
class ItemCause {
 public:
  ItemCause();

  // Whether a cause was noted since construction.
  bool noted() const;
  // Notes `cause` unless one was noted since construction: that one was found further down and
  // stands for the item.
  void note(std::string_view cause) const;

 private:
  std::uint64_t notes_before_;
};

}  // namespace ravik
