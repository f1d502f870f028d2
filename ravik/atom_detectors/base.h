#pragma once
// What every call-site detector is: something that turns the text of one source file into one
// detection-form map per language-model call site it recognises.

#include <string>
#include <string_view>
#include <vector>

#include "ravik/base/json_text.h"

namespace ravik::atom_detectors {

// What a detector made of one file, and whether it saw all of it.
struct Look {
  std::vector<Json> detections;
  // Why the look may have missed calls (a model that could not be asked, an answer that could not
  // be read); empty when the detector saw the whole file.
  std::string failure;
};

class BaseDetector {
 public:
  virtual ~BaseDetector() = default;
  BaseDetector(const BaseDetector&) = delete;
  BaseDetector& operator=(const BaseDetector&) = delete;

  // `content` is the whole UTF-8 text of one source file.
  virtual std::vector<Json> detect(std::string_view content) const = 0;
  // The same detections with word of a failure that detect only logs; a detector that cannot
  // fail part-way need not override it.
  virtual Look look(std::string_view content) const { return {detect(content), {}}; }

  // Whether detect may run on several threads at once.
  virtual bool allows_concurrent_calls() const { return false; }

  // Whether detect asks a model about every file it is given.
  virtual bool asks_a_model() const { return false; }

  // The detector's class name, written into the "detector" entry of every map it makes and
  // used to name it in the RAVIK_ATOM_DETECTORS setting.
  const std::string detector_name;

 protected:
  explicit BaseDetector(std::string class_name);
};

// Detectors that ask a language model instead of matching known call forms.
class LLMBasedDetector : public BaseDetector {
 public:
  bool asks_a_model() const override { return true; }

 protected:
  explicit LLMBasedDetector(std::string class_name);
};

}  // namespace ravik::atom_detectors
