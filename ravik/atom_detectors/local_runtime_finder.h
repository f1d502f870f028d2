#pragma once
// Finds the calls of a source text that use a local Ollama server: HTTP posts made with
// `requests.post` to one of its API endpoints on port 11434, and runs of the `ollama` command
// through `subprocess.run`, `subprocess.call` or `subprocess.Popen`. The text is parsed into a
// syntax tree; text that does not parse is scanned with two regular expressions instead.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravik/atom_detectors/base.h"
#include "ravik/python/syntax_tree.h"

namespace ravik::atom_detectors {

// The maps made here hold, in this order: "id", "provider", "model", "framework",
// "confidence", "detector", "pattern_type", "line_number".
class LocalRuntimeFinder : public BaseDetector {
 public:
  LocalRuntimeFinder();

  // The detections of the syntax tree, de-duplicated; for text that does not parse, the
  // regular-expression detections as they are.
  std::vector<Json> detect(std::string_view content) const override;
  // A failure other than the text's syntax (the fallback's road) is a failed look.
  Look look(std::string_view content) const override;
  Look look_at_file(const SourceFile& file) const override;
  // It keeps no state, and the parser and the logger serve several threads.
  bool allows_concurrent_calls() const override { return true; }

  // Public only so that tests can reach them.
  static double _calculate_confidence(const Json& url_info, const Json& model_info);
  // Sorts by line (stably) and drops near-duplicates, keeping the more confident of a pair.
  std::vector<Json> _deduplicate_atoms(std::vector<Json> atoms) const;
  static bool _are_atoms_duplicates(const Json& atom1, const Json& atom2);
  // All matches of the generate pattern in text order, then those of the chat pattern.
  std::vector<Json> _fallback_regex_detection(std::string_view content) const;

 private:
  // The detection of one call node, if it is one of the recognised forms.
  std::optional<Json> _analyze_function_call(const python::Tree& tree, python::Node call) const;
  // `requests.post(...)`.
  static bool _is_requests_post(python::Node call);
  // `subprocess.run|call|Popen(["ollama", ...], ...)`.
  static bool _is_ollama_subprocess(python::Node call);
  // {"url", "api_type"} from a text literal in the first positional place.
  static std::optional<Json> _extract_url_info(python::Node call);
  static bool _is_ollama_api_url(std::string_view url);
  static std::string _classify_ollama_api_type(std::string_view url);
  // {"model"}: the literal "model" entry of a `json=` map literal, else "unknown".
  static Json _extract_model_from_call(const python::Tree& tree, python::Node call);
  // {"model"}: the literal after "pull" in the command's list literal, else "unknown".
  static Json _extract_model_from_subprocess(const python::Tree& tree, python::Node call);
};

}  // namespace ravik::atom_detectors
