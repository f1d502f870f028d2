#pragma once
// What a YAML scalar means as plain data: the YAML 1.1 implicit types of plain scalars and the
// standard scalar tags. Error texts never quote the scalar: it may come from the key file.

#include <optional>
#include <string>
#include <string_view>

#include "ravik/base/json_text.h"

namespace ravik::llm::yaml {

// ~, null, Null, NULL and the empty text: the written forms of no value.
bool is_null_word(std::string_view written);

// A plain scalar under the implicit types: bool, int, float, null, else text.
Json resolve_plain(std::string_view written);

// A scalar tagged with the standard type `type` ("str", "int", "float", "bool" or "null")
// must be of that type; raises YamlError otherwise and for any other type.
Json resolve_tagged(std::string_view written, std::string_view type);

// The type name of a tag in the standard "tag:yaml.org,2002:" space (as "!!int" resolves).
std::optional<std::string_view> standard_type(std::string_view tag);

}  // namespace ravik::llm::yaml
