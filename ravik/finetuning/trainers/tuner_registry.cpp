/*
 * Finds a back end by walking a fixed table of keys and factories, and builds a fresh object on a
 * match.
 */
#include "ravik/finetuning/trainers/tuner_registry.h"

#include <array>
#include <utility>

#include "ravik/base/errors.h"
#include "ravik/finetuning/trainers/cloud_tuner.h"
#include "ravik/finetuning/trainers/gpu_rental_tuner.h"
#include "ravik/finetuning/trainers/home_tuner.h"
#include "ravik/finetuning/trainers/marketplace_tuner.h"

namespace ravik::finetuning::trainers {
namespace {

// One plain function per back end, all of the same type, so their addresses fit one table column.
template <class Tuner>
std::unique_ptr<TunerBase> make() {
  return std::make_unique<Tuner>();
}

using Factory = std::unique_ptr<TunerBase> (*)();

constexpr std::array<std::pair<const char*, Factory>, 4> kBackEnds = {{
    {"gcp", &make<CloudTuner>},
    {"runpod", &make<GpuRentalTuner>},
    {"vastai", &make<MarketplaceTuner>},
    {"local", &make<HomeTuner>},
}};

}  // namespace

std::unique_ptr<TunerBase> get_trainer(const std::string& provider) {
  for (const auto& [key, factory] : kBackEnds) {
    // Compares the text, not pointers; "GCP" matches no row and reaches the throw.
    if (provider == key) return factory();
  }
  throw InvalidValueError("Unknown provider: " + provider);
}

}  // namespace ravik::finetuning::trainers
