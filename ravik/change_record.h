#pragma once
// One change a rewire strategy recommends for one atom: only the fields of the atom that are to
// change (`provider`, `model`, `metadata`); an unset field keeps the atom's own value.
//
// Fields hold ravik::Json because from_dict takes values over as they are (null included).

#include <ostream>
#include <string>

#include "ravik/base/json_text.h"

namespace ravik {

// Two random UUIDs in canonical lower-case form joined by "_" (73 characters).
std::string new_change_id();

struct ChangeRecord {
  Json atom_id;
  Json strategy_name;
  Json provider;
  Json model;
  Json metadata;
  Json diff_id;

  // A default applies only to an argument left out: an explicit null stays null.
  ChangeRecord(Json atom_id, Json strategy_name, Json provider = nullptr, Json model = nullptr,
               Json metadata = Json::object(), Json diff_id = new_change_id());

  Json to_dict() const;
  static ChangeRecord from_dict(const Json& data);
  bool operator==(const ChangeRecord& other) const;
};

std::ostream& operator<<(std::ostream& out, const ChangeRecord& record);

}  // namespace ravik
