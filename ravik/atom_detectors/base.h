#pragma once
// What every call-site detector is: something that turns the text of one source file into one
// detection-form map per language-model call site it recognises.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravik/base/json_text.h"
#include "ravik/python/syntax_tree.h"

namespace ravik::atom_detectors {

// The text of one source file and its syntax tree, parsed at the first need and at most once, so
// that every detector and the detect step that reads the same file share one parse. For one
// thread at a time.
class SourceFile {
 public:
  // `content` must outlive the object.
  explicit SourceFile(std::string_view content) : content_(content) {}
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  std::string_view content() const { return content_; }
  // The parse of the text. When it does not parse, raises the parser's error, the same one at
  // every call.
  const python::Tree& tree() const;
  // The parse, if one was made and succeeded; the object has none afterwards.
  std::optional<python::Tree> take_tree();

 private:
  std::string_view content_;
  mutable std::optional<python::Tree> tree_;
  mutable std::exception_ptr failure_;
};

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
  // The same, for a file whose parse others may share: a detector that reads the syntax tree
  // takes it from `file` rather than parsing the text again.
  virtual Look look_at_file(const SourceFile& file) const { return look(file.content()); }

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
