/*
 * Keeps a source file's parse, or the exception it ended in, for later readers, and sets up the
 * detector base classes.
 */
#include "ravik/atom_detectors/base.h"

#include <utility>

#include "ravik/python/parser.h"

namespace ravik::atom_detectors {

const python::Tree& SourceFile::tree() const {
  if (!tree_ && !failure_) {
    try {
      tree_.emplace(python::parse(content_));
    } catch (...) {
      failure_ = std::current_exception();
    }
  }
  if (failure_) std::rethrow_exception(failure_);
  return *tree_;
}

std::optional<python::Tree> SourceFile::take_tree() {
  std::optional<python::Tree> taken = std::move(tree_);
  // Moving leaves the optional engaged around a moved-from tree; after the reset, tree() parses
  // again instead of returning that.
  tree_.reset();
  return taken;
}

BaseDetector::BaseDetector(std::string class_name) : detector_name(std::move(class_name)) {}

LLMBasedDetector::LLMBasedDetector(std::string class_name) : BaseDetector(std::move(class_name)) {}

}  // namespace ravik::atom_detectors
