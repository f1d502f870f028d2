/*
 * Locates the fine-tuning module, opens it and hands out the stack its factory returns.
 * load_finetune_stack settles the OpenMP settings, builds the candidate paths and passes them to
 * open_stack_module, then keeps the resulting reference for later calls.
 */
#include "ravik/finetuning/stack_loader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ravik/base/paths.h"
#include "ravik/base/text.h"
#include "ravik/finetuning/openmp_defaults.h"
#include "ravik/log.h"

namespace ravik::finetuning::stack {
namespace {

const auto LOGGER = log::getLogger("ravik.finetuning.stack_loader");

// OpenMP reads its settings once, when the runtime starts inside the module's libraries, so they
// are settled before the module is loaded.
void settle_and_log_openmp_defaults() {
  settle_openmp_defaults();
  LOGGER->info("Fine-tuning with OMP_NUM_THREADS=%s, OMP_WAIT_POLICY=%s",
               std::getenv("OMP_NUM_THREADS"), std::getenv("OMP_WAIT_POLICY"));
}

std::vector<std::string> candidate_paths() {
  std::error_code error;
  // The link gives the executable's own path whatever the working directory; if it cannot be read,
  // the list is empty and loading fails with no place named.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const auto folder = paths::dirname(executable.string());
  return {
      paths::join(folder, kModuleFileName),
      paths::normpath(paths::join(folder, "..", RAVIK_INSTALL_LIBDIR, "ravik", kModuleFileName))};
}

}  // namespace

FinetuneStack& open_stack_module(const std::vector<std::string>& candidates) {
  std::vector<std::string> failures;
  for (const auto& path : candidates) {
    if (!paths::exists(path)) {
      failures.push_back(path + ": not found");
      continue;
    }
    // Deliberately never closed: objects of the stack outlive any one caller.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves the module's functions during dlopen, so an unresolved one shows up here
    // as a null handle and the next candidate is tried.
    if (handle == nullptr) {
      failures.push_back(::dlerror());
      continue;
    }
    auto* factory = reinterpret_cast<FactoryFunction>(::dlsym(handle, kFactorySymbol));
    if (factory == nullptr) {
      failures.push_back(path + ": no entry point " + kFactorySymbol +
                         " (built from other sources?)");
      ::dlclose(handle);
      continue;
    }
    return *factory();
  }
  throw StackUnavailableError("The local fine-tuning module " + std::string(kModuleFileName) +
                              " could not be loaded (" + text::join(failures, "; ") + ")");
}

FinetuneStack& load_finetune_stack() {
  // The static is initialised once, even with concurrent callers. An exception leaves it
  // uninitialised, so the next call repeats both steps, and the comma operator guarantees that the
  // OpenMP settings come first.
  static FinetuneStack& stack =
      (settle_and_log_openmp_defaults(), open_stack_module(candidate_paths()));
  return stack;
}

}  // namespace ravik::finetuning::stack
