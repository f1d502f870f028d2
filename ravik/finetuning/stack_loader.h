#pragma once
// Finds and loads the libtorch-backed fine-tuning module on first use. Loading libtorch costs
// about a second and 160 MB, so nothing else in the program links it; only a local
// fine-tuning job pays for it.

#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/finetuning/stack_interface.h"

namespace ravik::finetuning::stack {

// The module could not be found or loaded.
class StackUnavailableError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ImportError"; }
};

// The process-wide stack. The module is looked for beside the running executable (the build
// folder), then in the installed library folder; it stays loaded for the rest of the process,
// since libtorch cannot be unloaded cleanly. Raises StackUnavailableError naming every place
// tried, and tries again on the next call. Before the first load it sets what the user left
// unset of OMP_WAIT_POLICY and OMP_NUM_THREADS (settle_openmp_defaults).
FinetuneStack& load_finetune_stack();

// The stack of the first module among `candidates` (file paths) that loads and offers the
// entry point; StackUnavailableError naming why each one failed.
FinetuneStack& open_stack_module(const std::vector<std::string>& candidates);

}  // namespace ravik::finetuning::stack
