#include "ravik/atom_detectors/base.h"

#include <utility>

namespace ravik::atom_detectors {

BaseDetector::BaseDetector(std::string class_name) : detector_name(std::move(class_name)) {}

LLMBasedDetector::LLMBasedDetector(std::string class_name) : BaseDetector(std::move(class_name)) {}

}  // namespace ravik::atom_detectors
