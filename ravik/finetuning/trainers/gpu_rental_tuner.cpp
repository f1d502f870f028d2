/*
 * Every training step here returns at once, and the examples passed in are ignored.
 */
#include "ravik/finetuning/trainers/gpu_rental_tuner.h"

namespace ravik::finetuning::trainers {

void GpuRentalTuner::launch_instance() {}
void GpuRentalTuner::upload_data(TrainingExamples) {}
void GpuRentalTuner::run_training() {}
void GpuRentalTuner::shutdown() {}

}  // namespace ravik::finetuning::trainers
