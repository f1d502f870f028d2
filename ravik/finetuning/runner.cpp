#include "ravik/finetuning/runner.h"

#include "ravik/base/printf_format.h"

namespace ravik::finetuning {

FinetuningRunner::FinetuningRunner(std::string provider, std::string method, std::string base_model)
    : provider_(std::move(provider)), method_(std::move(method)), base_model_(std::move(base_model)) {}

std::string FinetuningRunner::run_finetuning(const std::string& base_model, const Atom& atom) {
  return base_model + "-" + provider_ + "-" + method_ + "-" + python_str(atom.id);
}

}  // namespace ravik::finetuning
