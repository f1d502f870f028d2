#pragma once
// A simple LLM detector that uses LLM to detect LLM usage in code: the whole source text goes to
// a language model through the "llm_detection" task, and its JSON answer becomes at most one
// detection.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravik/atom_detectors/base.h"

namespace ravik::atom_detectors {

// Its maps hold, in this order: "id", "provider", "model", "framework", "confidence",
// "detector", "line_number". Every value but "id" and "detector" comes from the model's answer,
// which must give a single JSON value (not a list or map) for each of them.
class SimpleLLMDetector : public LLMBasedDetector {
 public:
  SimpleLLMDetector();

  // One model request per call; no detection when the answer is empty, unreadable or incomplete.
  std::vector<Json> detect(std::string_view content) const override;
  // A model that could not be asked, and an answer that is unreadable or incomplete, are a
  // failed look: the file may hold calls all the same.
  Look look(std::string_view content) const override;

 private:
  // The model's answer as a map; nullopt for an answer of JSON null or one that cannot be read,
  // and then, for the latter, `failure` says why.
  std::optional<Json> _analyze_with_llm(const std::string& code, std::string& failure) const;
};

}  // namespace ravik::atom_detectors
