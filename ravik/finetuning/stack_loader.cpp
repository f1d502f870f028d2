#include "ravik/finetuning/stack_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ravik/base/paths.h"
#include "ravik/base/text.h"

namespace ravik::finetuning::stack {
namespace {

std::vector<std::string> candidate_paths() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const auto folder = paths::dirname(executable.string());
  return {paths::join(folder, kModuleFileName),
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
    if (handle == nullptr) {
      failures.push_back(::dlerror());
      continue;
    }
    auto* factory = reinterpret_cast<FactoryFunction>(::dlsym(handle, kFactorySymbol));
    if (factory == nullptr) {
      failures.push_back(path + ": no entry point " + kFactorySymbol + " (built from other sources?)");
      ::dlclose(handle);
      continue;
    }
    return *factory();
  }
  throw StackUnavailableError("The local fine-tuning module " + std::string(kModuleFileName) +
                              " could not be loaded (" + text::join(failures, "; ") + ")");
}

FinetuneStack& load_finetune_stack() {
  static FinetuneStack& stack = open_stack_module(candidate_paths());
  return stack;
}

}  // namespace ravik::finetuning::stack
