#pragma once
// Reading one member of a string-keyed map (documents, atoms, stored rows) under one rule, so a
// reader never has to guess which variant a file uses:
// - a value that is no map cannot be looked into: WrongTypeError "expected a map, got <kind>";
// - an absent key takes the caller's fallback, or is missing loudly (MissingKeyError naming it);
// - a present null is a value like any other and is handed back as null.

#include <string>
#include <string_view>

#include "ravik/base/errors.h"
#include "ravik/base/json_text.h"

namespace ravik {

// `value` itself; WrongTypeError when it is no map.
inline const Json& require_map(const Json& value) {
  if (!value.is_object()) {
    throw WrongTypeError(std::string("expected a map, got ") + value.type_name());
  }
  return value;
}

// map[key], or `fallback` when the key is absent. WrongTypeError when `map` is no map.
inline Json member_or(const Json& map, std::string_view key, Json fallback) {
  const auto found = require_map(map).find(key);
  return found == map.end() ? std::move(fallback) : *found;
}

// map[key]; MissingKeyError naming the key when it is absent, WrongTypeError when `map` is no map.
inline const Json& require_key(const Json& map, std::string_view key) {
  const auto found = require_map(map).find(key);
  if (found == map.end()) throw MissingKeyError(std::string(key));
  return *found;
}

}  // namespace ravik
