/*
 * Default job steps that throw NotImplementedError, so a back end that overrides too few fails
 * when the step is called.
 */
#include "ravik/finetuning/trainers/tuner_base.h"

#include "ravik/base/errors.h"

namespace ravik::finetuning::trainers {

void TunerBase::launch_instance() { throw NotImplementedError(""); }
void TunerBase::upload_data(TrainingExamples) { throw NotImplementedError(""); }
void TunerBase::run_training() { throw NotImplementedError(""); }
void TunerBase::shutdown() { throw NotImplementedError(""); }

}  // namespace ravik::finetuning::trainers
