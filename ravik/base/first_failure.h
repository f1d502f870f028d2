#pragma once
// The cause of the first failure within a stage, carried from where it is known (the model
// gateway, a stage's own error handling) to the stage's terminal lines. A stage opens a
// `FirstFailure` around its work; code below it calls `note_failure` wherever a failure is
// known, without knowing whether anyone listens.

#include <optional>
#include <string>
#include <string_view>

namespace ravik {

// Keeps the first cause noted while it is alive. Scopes nest: a cause goes to every open
// scope that has none yet, so a command run inside another command's stage reports to both.
// For the calling thread only.
class FirstFailure {
 public:
  FirstFailure();
  ~FirstFailure();
  FirstFailure(const FirstFailure&) = delete;
  FirstFailure& operator=(const FirstFailure&) = delete;

  const std::optional<std::string>& cause() const { return cause_; }

 private:
  friend void note_failure(std::string_view cause);
  FirstFailure* outer_;
  std::optional<std::string> cause_;
};

// Offers `cause` to the open scopes; nothing happens when none is open.
void note_failure(std::string_view cause);

}  // namespace ravik
