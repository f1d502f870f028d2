#pragma once
// Reading the string-keyed maps that the init pipeline passes around (project documents, atom
// and workflow maps) the way their producers expect: an absent key takes a default, a required
// one is missing loudly, and a value that is no map cannot be looked into.

#include <string>

#include "ravik/base/errors.h"
#include "ravik/base/json_text.h"

namespace ravik::commands::init_maps {

inline const Json& require_map(const Json& value) {
  if (!value.is_object()) throw WrongTypeError(std::string("expected a map, got ") + value.type_name());
  return value;
}

// The member, or `fallback` when the key is absent (a present null stays null).
inline Json member_or(const Json& map, const char* key, Json fallback) {
  const auto found = require_map(map).find(key);
  return found == map.end() ? std::move(fallback) : *found;
}

// The member; MissingKeyError when the key is absent.
inline const Json& required(const Json& map, const char* key) {
  const auto found = require_map(map).find(key);
  if (found == map.end()) throw MissingKeyError(key);
  return *found;
}

}  // namespace ravik::commands::init_maps
