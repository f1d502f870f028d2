/*
 * The four job steps have empty bodies: a call returns at once and the examples are dropped
 * unread.
 */
#include "ravik/finetuning/trainers/marketplace_tuner.h"

namespace ravik::finetuning::trainers {

void MarketplaceTuner::launch_instance() {}
void MarketplaceTuner::upload_data(TrainingExamples) {}
void MarketplaceTuner::run_training() {}
void MarketplaceTuner::shutdown() {}

}  // namespace ravik::finetuning::trainers
