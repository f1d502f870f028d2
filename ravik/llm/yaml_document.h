#pragma once
// YAML documents as plain data. Loading is safe: one document per text, only maps, lists and
// scalars are built, and a tag outside the standard scalar and collection tags is refused.

#include <string>
#include <string_view>

#include "ravik/base/errors.h"
#include "ravik/base/json_text.h"

namespace ravik::llm::yaml {

// A text that is not one well-formed YAML document of plain data.
class YamlError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "yaml.YAMLError"; }
};

enum class Scalars {
  // Plain scalars take their YAML 1.1 types: true/false/yes/no/on/off, integers (decimal,
  // 0x, 0o-style leading zero, 0b), floats with a dot, .inf/.nan, and null/~/empty as null.
  // Quoted scalars and those tagged !!str stay text.
  Typed,
  // Every scalar is its text as written; only an absent value or ~/null is null.
  Text,
};

// The document held by `text`; null for a text without a document (empty, blank, comments
// only). Map keys are always their text; a later duplicate key replaces the earlier value and
// keeps the earlier place. Raises YamlError, also for characters YAML does not admit, nesting
// deeper than 1000 levels and anchors and aliases that copy more than a million values and text
// bytes; its text gives the position but never quotes the text found there.
Json load(std::string_view text, Scalars scalars = Scalars::Typed);

// A map whose values are maps or texts, written in block style with every name and text
// double-quoted, so that the document reads back (in either mode) as exactly the same texts.
// Raises WrongTypeError for any other kind of value.
std::string dump_quoted_text_tree(const Json& map);

}  // namespace ravik::llm::yaml
