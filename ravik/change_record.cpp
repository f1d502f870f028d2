/*
 * Builds change records and converts them to and from JSON maps. from_dict fills in what a map
 * leaves out, to_dict drops optional fields that carry nothing, and equality and printing cover
 * all six fields, the id included.
 */
#include "ravik/change_record.h"

#include "ravik/base/errors.h"
#include "ravik/base/ids.h"
#include "ravik/base/json_members.h"
#include "ravik/base/printf_format.h"

namespace ravik {
namespace {

}  // namespace

std::string new_change_id() { return ids::uuid4() + "_" + ids::uuid4(); }

// Inside each initializer's parentheses the name means the parameter, not the member, so every
// value is moved from the argument.
ChangeRecord::ChangeRecord(Json atom_id, Json strategy_name, Json provider, Json model, Json metadata,
                           Json diff_id)
    : atom_id(std::move(atom_id)),
      strategy_name(std::move(strategy_name)),
      provider(std::move(provider)),
      model(std::move(model)),
      metadata(std::move(metadata)),
      diff_id(std::move(diff_id)) {}

Json ChangeRecord::to_dict() const {
  Json dict = Json::object();
  // These three keys are written even when their value is null, unlike the optional ones below.
  dict["diff_id"] = diff_id;
  dict["atom_id"] = atom_id;
  dict["strategy_name"] = strategy_name;
  if (!provider.is_null()) dict["provider"] = provider;
  if (!model.is_null()) dict["model"] = model;
  // Metadata that is null, empty or not an object is left out; from_dict supplies an empty object
  // for the absent key.
  if (metadata.is_object() && !metadata.empty()) dict["metadata"] = metadata;
  return dict;
}

ChangeRecord ChangeRecord::from_dict(const Json& data) {
  if (!data.is_object()) {
    throw WrongTypeError(std::string("ChangeRecord.from_dict expects a map, got ") + data.type_name());
  }
  // Only a missing key gets a new id; an explicit null is kept. Reading the same map without an id
  // twice therefore gives two records that compare unequal.
  auto diff_id = data.contains("diff_id") ? data["diff_id"] : Json(new_change_id());
  const auto& atom_id = require_key(data, "atom_id");
  const auto& strategy_name = require_key(data, "strategy_name");
  // "type" is the older name of the provider key.
  auto provider = member_or(data, "provider", member_or(data, "type", nullptr));
  return ChangeRecord(atom_id, strategy_name, std::move(provider),
                      member_or(data, "model", nullptr),
                      member_or(data, "metadata", Json::object()), std::move(diff_id));
}

bool ChangeRecord::operator==(const ChangeRecord& other) const {
  // Because diff_id takes part, two records recommending the same change under different ids are
  // not equal.
  return json_equal(atom_id, other.atom_id) && json_equal(strategy_name, other.strategy_name) &&
         json_equal(provider, other.provider) && json_equal(model, other.model) &&
         json_equal(metadata, other.metadata) && json_equal(diff_id, other.diff_id);
}

// Fields appear in the constructor's argument order, nulls included, so output shows what to_dict
// would omit.
std::ostream& operator<<(std::ostream& out, const ChangeRecord& record) {
  return out << "ChangeRecord(atom_id=" << python_repr(record.atom_id)
             << ", strategy_name=" << python_repr(record.strategy_name)
             << ", provider=" << python_repr(record.provider) << ", model=" << python_repr(record.model)
             << ", metadata=" << python_repr(record.metadata) << ", diff_id=" << python_repr(record.diff_id)
             << ')';
}

}  // namespace ravik
