#pragma once
// The cause of the first failure within a stage, carried from where it is known (the model
// gateway, a stage's own error handling) to the stage's terminal lines. A stage opens a
// `FirstFailure` around its work; code below it calls `note_failure` wherever a failure is
// known, without knowing whether anyone listens.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ravik {

// Keeps the first cause noted while it is alive, and counts the causes. Scopes nest: a cause
// goes to every open scope (kept by those that have none yet), so a command run inside another
// command's stage reports to both. For the calling thread only.
class FirstFailure {
 public:
  FirstFailure();
  ~FirstFailure();
  FirstFailure(const FirstFailure&) = delete;
  FirstFailure& operator=(const FirstFailure&) = delete;

  const std::optional<std::string>& cause() const { return cause_; }
  // How many failures were noted while the scope was open.
  std::size_t count() const { return count_; }

 private:
  friend void note_failure(std::string_view cause);
  FirstFailure* outer_;
  std::optional<std::string> cause_;
  std::size_t count_ = 0;
};

// Offers `cause` to the open scopes; nothing happens when none is open.
void note_failure(std::string_view cause);

}  // namespace ravik
