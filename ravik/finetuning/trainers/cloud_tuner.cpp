/*
 * Implements the four training steps as empty bodies that return without doing anything.
 */
#include "ravik/finetuning/trainers/cloud_tuner.h"

namespace ravik::finetuning::trainers {

void CloudTuner::launch_instance() {}
void CloudTuner::upload_data(TrainingExamples) {}
void CloudTuner::run_training() {}
void CloudTuner::shutdown() {}

}  // namespace ravik::finetuning::trainers
