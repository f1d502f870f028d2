#pragma once
// Sends a test's log records to a folder of its own, so no test writes into the user's workspace.

#include "ravik/log.h"
#include "tests/support/scratch_dir.h"

namespace ravik::testing {

class ScratchLog {
 public:
  const std::string& folder() const { return folder_.path(); }

 private:
  testing_support::ScratchDir folder_;
  log::ScopedFileSettings settings_{{folder_.path(), "DEBUG", "%(levelname)s:%(name)s:%(message)s", ""}};
};

}  // namespace ravik::testing
