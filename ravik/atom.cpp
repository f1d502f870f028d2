/*
 * Turns the atom records into Json maps and back, and also builds, compares and prints them.
 * Atom::from_dict works on a copy of the map: it takes out one known key after another, hands
 * nested maps to the owned records' own from_dict, and keeps whatever is left in _other_fields,
 * which atom_dict later writes at the top level again. Both to_dict overloads of a record share
 * one template, whose Self type tells pass_on whether to copy or move. Dict form, reader, equality
 * and printing each spell out the fields separately, so a new field has to be added to all of
 * them.
 */
#include "ravik/atom.h"

#include <string>
#include <type_traits>
#include <utility>

#include "ravik/base/errors.h"
#include "ravik/base/json_members.h"
#include "ravik/base/printf_format.h"

namespace ravik {
namespace {

// Each from_dict calls this before it looks up a key, so a value of the wrong kind is reported
// under the record's name: a list given for an atom raises "Atom.from_dict expects a map, got
// array".
void require_record_map(const Json& data, const char* record) {
  if (!data.is_object()) {
    throw WrongTypeError(std::string(record) + ".from_dict expects a map, got " + data.type_name());
  }
}

// Removes `key` from `rest` and hands back its value; nullopt when the key is absent.
std::optional<Json> take(Json& rest, const std::string& key) {
  const auto found = rest.find(key);
  if (found == rest.end()) return std::nullopt;
  // The value has to leave the map before erase, which destroys the element that `found` points
  // to.
  Json value = std::move(*found);
  rest.erase(key);
  return value;
}

// Only an absent key raises. A key that is present with null passes, because the optional then
// holds a null Json: {"id": null} yields a null id.
Json take_required(Json& rest, const char* key) {
  auto value = take(rest, key);
  if (!value) throw MissingKeyError(key);
  return std::move(*value);
}

// Builds the records in list order. There is no skipping of bad items: the first one that
// Record::from_dict rejects ends the whole conversion with its exception.
template <class Record>
std::vector<Record> records_from_list(const Json& list, const char* key) {
  if (!list.is_array()) {
    // The key goes into the message in quotes, as in: "data" must be a list of maps, got string.
    throw WrongTypeError(std::string("\"") + key + "\" must be a list of maps, got " + list.type_name());
  }
  std::vector<Record> records;
  for (const auto& item : list) records.push_back(Record::from_dict(item));
  return records;
}

// A field of the record `Self` names: copied when the record is an lvalue, moved when it is an
// rvalue whose dict form is being made.
template <class Self, class Field>
decltype(auto) pass_on(Field& field) {
  // `field` is an lvalue here whatever the record was, so the caller has to name Self explicitly.
  // The decltype(auto) return keeps the result a reference; with plain auto each call would make a
  // new object before the dict takes it.
  if constexpr (std::is_lvalue_reference_v<Self>) {
    return static_cast<const Field&>(field);
  } else {
    return std::move(field);
  }
}

// Records is deduced as a reference type for an lvalue list and as a plain vector type for an
// rvalue one. pass_on reads that, and so picks the copying or the moving to_dict for each element.
template <class Records>
Json dicts_of(Records&& records) {
  Json list = Json::array();
  for (auto& record : records) list.push_back(pass_on<Records>(record).to_dict());
  return list;
}

// A metadata argument that is no value or empty becomes a map of the record's own.
Json own_metadata(Json metadata) {
  // Emptiness is tested on maps only; other values, an empty list among them, pass through
  // unchanged.
  if (metadata.is_null() || (metadata.is_object() && metadata.empty())) return Json::object();
  return metadata;
}

// These must match the keys that take_flat_metadata takes out. A key listed here but not taken
// would bring metadata into being and still stay among the extra fields; one taken but not listed
// would not be enough to make a record.
const char* const kFlatMetadataKeys[] = {"task_type", "input_format", "output_format",
                                         "domain", "style", "target_samples"};

// Reads metadata written as top-level keys of the atom map instead of a nested map. One key is
// enough: {"domain": "law"} gives a record with that domain, target_samples 100, the other four
// texts null, and the atom's own id as atom_id.
std::optional<AtomMetadata> take_flat_metadata(Json& rest, const Json& atom_id) {
  bool any_present = false;
  // Presence counts, not value, so a key holding null also leads to a record.
  for (const auto* key : kFlatMetadataKeys) any_present = any_present || rest.contains(key);
  if (!any_present) return std::nullopt;
  // Taking the keys rather than reading them keeps them out of `rest`, and so out of
  // _other_fields; otherwise to_dict would write them twice, nested and at the top level.
  auto take_or = [&rest](const char* key, Json fallback) {
    return take(rest, key).value_or(std::move(fallback));
  };
  auto task_type = take_or("task_type", nullptr);
  auto input_format = take_or("input_format", nullptr);
  auto output_format = take_or("output_format", nullptr);
  auto domain = take_or("domain", nullptr);
  auto style = take_or("style", nullptr);
  auto target_samples = take_or("target_samples", 100);
  return AtomMetadata(atom_id, std::move(task_type), std::move(input_format), std::move(output_format),
                      std::move(domain), std::move(style), std::move(target_samples), 0.0);
}

// The separator goes before every element but the first, so two records print as [a, b] and an
// empty list as [].
template <class Record>
void print_list(std::ostream& out, const std::vector<Record>& records) {
  out << '[';
  for (std::size_t i = 0; i < records.size(); ++i) out << (i ? ", " : "") << records[i];
  out << ']';
}

// An absent record prints as None, in keeping with the python_repr output around it.
template <class Record>
void print_optional(std::ostream& out, const std::optional<Record>& record) {
  if (record) {
    out << *record;
  } else {
    out << "None";
  }
}

}  // namespace

// ---- AtomTemplate -------------------------------------------------------------------------

AtomTemplate::AtomTemplate(Json template_text, Json version, Json created_at)
    : template_(std::move(template_text)), version(std::move(version)), created_at(std::move(created_at)) {}

namespace {

// `self` is a named variable and thus an lvalue even when bound to an rvalue, which is why every
// field goes through pass_on<Self> instead of being assigned directly.
template <class Self>
Json template_dict(Self&& self) {
  Json dict = Json::object();
  dict["template"] = pass_on<Self>(self.template_);
  dict["version"] = pass_on<Self>(self.version);
  dict["created_at"] = pass_on<Self>(self.created_at);
  return dict;
}

}  // namespace

Json AtomTemplate::to_dict() const& { return template_dict(*this); }
// Inside a && member *this is still an lvalue. Without std::move, Self would be deduced as a
// reference and the fields copied.
Json AtomTemplate::to_dict() && { return template_dict(std::move(*this)); }

// "template" is the one key without a fallback. The fallbacks 1 and 0.0 repeat the constructor's
// default arguments in the header and should change together with them.
AtomTemplate AtomTemplate::from_dict(const Json& data) {
  require_record_map(data, "AtomTemplate");
  return AtomTemplate(require_key(data, "template"), member_or(data, "version", 1),
                      member_or(data, "created_at", 0.0));
}

// json_equal decides what counts as the same value, here and in the other records. created_at
// takes part, so two templates with equal text can still differ.
bool AtomTemplate::operator==(const AtomTemplate& other) const {
  return json_equal(template_, other.template_) && json_equal(version, other.version) &&
         json_equal(created_at, other.created_at);
}

// ---- AtomMetadata -------------------------------------------------------------------------

AtomMetadata::AtomMetadata(Json atom_id, Json task_type, Json input_format, Json output_format,
                           Json domain, Json style, Json target_samples, Json created_at)
    : atom_id(std::move(atom_id)),
      task_type(std::move(task_type)),
      input_format(std::move(input_format)),
      output_format(std::move(output_format)),
      domain(std::move(domain)),
      style(std::move(style)),
      target_samples(std::move(target_samples)),
      created_at(std::move(created_at)) {}

namespace {

// Writes all eight keys, with null for fields that have no value, so the map has the same shape
// for every record.
template <class Self>
Json metadata_dict(Self&& self) {
  Json dict = Json::object();
  dict["atom_id"] = pass_on<Self>(self.atom_id);
  dict["task_type"] = pass_on<Self>(self.task_type);
  dict["input_format"] = pass_on<Self>(self.input_format);
  dict["output_format"] = pass_on<Self>(self.output_format);
  dict["domain"] = pass_on<Self>(self.domain);
  dict["style"] = pass_on<Self>(self.style);
  dict["target_samples"] = pass_on<Self>(self.target_samples);
  dict["created_at"] = pass_on<Self>(self.created_at);
  return dict;
}

}  // namespace

Json AtomMetadata::to_dict() const& { return metadata_dict(*this); }
Json AtomMetadata::to_dict() && { return metadata_dict(std::move(*this)); }

// No key is required here: an empty map gives the same record as the constructor without
// arguments. The fallback for atom_id is empty text, not the id of the atom that holds the record.
AtomMetadata AtomMetadata::from_dict(const Json& data) {
  require_record_map(data, "AtomMetadata");
  return AtomMetadata(member_or(data, "atom_id", ""), member_or(data, "task_type", nullptr),
                      member_or(data, "input_format", nullptr),
                      member_or(data, "output_format", nullptr), member_or(data, "domain", nullptr),
                      member_or(data, "style", nullptr), member_or(data, "target_samples", 100),
                      member_or(data, "created_at", 0.0));
}

bool AtomMetadata::operator==(const AtomMetadata& other) const {
  return json_equal(atom_id, other.atom_id) && json_equal(task_type, other.task_type) &&
         json_equal(input_format, other.input_format) && json_equal(output_format, other.output_format) &&
         json_equal(domain, other.domain) && json_equal(style, other.style) &&
         json_equal(target_samples, other.target_samples) && json_equal(created_at, other.created_at);
}

// ---- TemplateParameters -------------------------------------------------------------------

TemplateParameters::TemplateParameters(Json parameters, Json created_at, Json metadata, Json id)
    : parameters(std::move(parameters)),
      created_at(std::move(created_at)),
      metadata(std::move(metadata)),
      id(std::move(id)) {}

namespace {

// The keys start with "id" although it is the last constructor argument; the dict order and the
// argument order are independent of each other.
template <class Self>
Json parameters_dict(Self&& self) {
  Json dict = Json::object();
  dict["id"] = pass_on<Self>(self.id);
  dict["parameters"] = pass_on<Self>(self.parameters);
  dict["created_at"] = pass_on<Self>(self.created_at);
  dict["metadata"] = pass_on<Self>(self.metadata);
  return dict;
}

}  // namespace

Json TemplateParameters::to_dict() const& { return parameters_dict(*this); }
Json TemplateParameters::to_dict() && { return parameters_dict(std::move(*this)); }

TemplateParameters TemplateParameters::from_dict(const Json& data) {
  require_record_map(data, "TemplateParameters");
  auto id = member_or(data, "id", nullptr);
  // The constructor takes its arguments by value, so passing this const reference copies the
  // parameters and leaves the caller's map intact.
  const auto& parameters = require_key(data, "parameters");
  return TemplateParameters(parameters, member_or(data, "created_at", 0.0),
                            member_or(data, "metadata", Json::object()), std::move(id));
}

// id is compared as well, so a record made by add_template_params, whose id is null, differs from
// one that has been given an id.
bool TemplateParameters::operator==(const TemplateParameters& other) const {
  return json_equal(parameters, other.parameters) && json_equal(created_at, other.created_at) &&
         json_equal(metadata, other.metadata) && json_equal(id, other.id);
}

// ---- AtomData -----------------------------------------------------------------------------

AtomData::AtomData(Json input_data, Json output_data, Json created_at, Json metadata, Json id)
    : input_data(std::move(input_data)),
      output_data(std::move(output_data)),
      created_at(std::move(created_at)),
      metadata(std::move(metadata)),
      id(std::move(id)) {}

namespace {

template <class Self>
Json data_dict(Self&& self) {
  Json dict = Json::object();
  dict["id"] = pass_on<Self>(self.id);
  dict["input_data"] = pass_on<Self>(self.input_data);
  dict["output_data"] = pass_on<Self>(self.output_data);
  dict["created_at"] = pass_on<Self>(self.created_at);
  dict["metadata"] = pass_on<Self>(self.metadata);
  return dict;
}

}  // namespace

Json AtomData::to_dict() const& { return data_dict(*this); }
Json AtomData::to_dict() && { return data_dict(std::move(*this)); }

// Both input_data and output_data are required, and input_data is looked up first, so it is the
// one reported when neither is there.
AtomData AtomData::from_dict(const Json& data) {
  require_record_map(data, "AtomData");
  auto id = member_or(data, "id", nullptr);
  const auto& input_data = require_key(data, "input_data");
  const auto& output_data = require_key(data, "output_data");
  return AtomData(input_data, output_data, member_or(data, "created_at", 0.0),
                  member_or(data, "metadata", Json::object()), std::move(id));
}

bool AtomData::operator==(const AtomData& other) const {
  return json_equal(input_data, other.input_data) && json_equal(output_data, other.output_data) &&
         json_equal(created_at, other.created_at) && json_equal(metadata, other.metadata) &&
         json_equal(id, other.id);
}

// ---- Atom ---------------------------------------------------------------------------------

Atom::Atom(Json id, Json provider, Json file_path, Json line_number, Json detector, Json model,
           std::optional<AtomMetadata> atom_metadata, std::optional<AtomTemplate> template_record,
           std::vector<TemplateParameters> template_params, std::vector<AtomData> data,
           Json other_fields)
    : id(std::move(id)),
      provider(std::move(provider)),
      file_path(std::move(file_path)),
      line_number(std::move(line_number)),
      detector(std::move(detector)),
      model(std::move(model)),
      atom_metadata(std::move(atom_metadata)),
      template_(std::move(template_record)),
      template_params(std::move(template_params)),
      data(std::move(data)),
      _other_fields(std::move(other_fields)) {}

namespace {

// The order of the steps matters: plain fields first, then the extra fields, then the owned
// records. An extra field can therefore replace a plain field's value, while an owned record
// replaces an extra field of the same name.
template <class Self>
Json atom_dict(Self&& self) {
  Json dict = Json::object();
  dict["id"] = pass_on<Self>(self.id);
  dict["provider"] = pass_on<Self>(self.provider);
  dict["file_path"] = pass_on<Self>(self.file_path);
  dict["line_number"] = pass_on<Self>(self.line_number);
  dict["detector"] = pass_on<Self>(self.detector);
  dict["model"] = pass_on<Self>(self.model);
  // Assigning keeps the place of a key already present, so an extra field named like a
  // field above replaces its value in place.
  for (auto& member : self._other_fields.items()) {
    dict[member.key()] = pass_on<Self>(member.value());
  }
  // Owned records that are absent leave no key at all, unlike plain fields, which are written as
  // null.
  if (self.atom_metadata) dict["atom_metadata"] = pass_on<Self>(*self.atom_metadata).to_dict();
  if (self.template_) dict["template"] = pass_on<Self>(*self.template_).to_dict();
  // An empty list is left out rather than written as [], so reading "template_params": [] and
  // writing the atom again drops the key.
  if (!self.template_params.empty()) {
    dict["template_params"] = dicts_of(pass_on<Self>(self.template_params));
  }
  if (!self.data.empty()) dict["data"] = dicts_of(pass_on<Self>(self.data));
  return dict;
}

}  // namespace

Json Atom::to_dict() const& { return atom_dict(*this); }
Json Atom::to_dict() && { return atom_dict(std::move(*this)); }

// Required keys are checked in the order id, file_path, line_number, detector, and the first one
// absent is the one named in the error. The owned records are converted after that.
Atom Atom::from_dict(const Json& data) {
  require_record_map(data, "Atom");
  // A copy, because every take below removes its key; what remains at the end becomes
  // _other_fields.
  Json rest = data;
  auto id = take_required(rest, "id");
  // "type" is the older name of the provider key; it is consumed even when "provider" is present.
  auto legacy_provider = take(rest, "type");
  // A "provider" key wins even when its value is null; "type" counts only when "provider" is
  // absent. {"type": "x"} gives the provider "x", which to_dict then writes under "provider".
  auto provider = take(rest, "provider").value_or(legacy_provider.value_or(nullptr));
  auto file_path = take_required(rest, "file_path");
  auto line_number = take_required(rest, "line_number");
  auto detector = take_required(rest, "detector");
  auto model = take(rest, "model").value_or(nullptr);

  std::optional<AtomMetadata> atom_metadata;
  // A nested value that is not a map, such as null, is taken out and dropped, and the flat keys
  // get their turn. When it is a map, flat keys are not looked at and stay in `rest` as extra
  // fields.
  if (auto nested = take(rest, "atom_metadata"); nested && nested->is_object()) {
    atom_metadata = AtomMetadata::from_dict(*nested);
  }
  // This still reads `id`, so `id` may be moved from only in the return below.
  if (!atom_metadata) atom_metadata = take_flat_metadata(rest, id);

  std::optional<AtomTemplate> template_record;
  // Here a present key must hold a map: "template": null raises WrongTypeError, whereas a null
  // "atom_metadata" is passed over.
  if (auto value = take(rest, "template")) template_record = AtomTemplate::from_dict(*value);
  std::vector<TemplateParameters> template_params;
  if (auto value = take(rest, "template_params")) {
    template_params = records_from_list<TemplateParameters>(*value, "template_params");
  }
  std::vector<AtomData> examples;
  if (auto value = take(rest, "data")) examples = records_from_list<AtomData>(*value, "data");

  return Atom(std::move(id), std::move(provider), std::move(file_path), std::move(line_number),
              std::move(detector), std::move(model), std::move(atom_metadata), std::move(template_record),
              std::move(template_params), std::move(examples), std::move(rest));
}

// The optionals and vectors compare through the records' own operators: two absent records are
// equal, and lists must match in length and order. Extra fields count too, although the printed
// form does not show them.
bool Atom::operator==(const Atom& other) const {
  return json_equal(id, other.id) && json_equal(provider, other.provider) &&
         json_equal(file_path, other.file_path) && json_equal(line_number, other.line_number) &&
         json_equal(detector, other.detector) && json_equal(model, other.model) &&
         atom_metadata == other.atom_metadata && template_ == other.template_ &&
         template_params == other.template_params && data == other.data &&
         json_equal(_other_fields, other._other_fields);
}

// Replaces a template already present, so references to the fields of the earlier one must not be
// used afterwards. created_at is set to 0.0, not to the current time.
AtomTemplate& Atom::set_template(const std::string& template_text, Json version) {
  template_.emplace(template_text, std::move(version), 0.0);
  return *template_;
}

AtomMetadata& Atom::set_atom_metadata(Json task_type, Json input_format, Json output_format, Json domain,
                                      Json style, Json target_samples) {
  // The atom's id is copied at this moment; changing the atom's id later does not reach atom_id in
  // the metadata.
  atom_metadata.emplace(id, std::move(task_type), std::move(input_format), std::move(output_format),
                        std::move(domain), std::move(style), std::move(target_samples), 0.0);
  return *atom_metadata;
}

// The new record starts with created_at 0.0 and a null id. With no metadata argument it gets an
// empty map, the same as the fallback in from_dict.
TemplateParameters& Atom::add_template_params(Json parameters, Json metadata) {
  return template_params.emplace_back(std::move(parameters), 0.0, own_metadata(std::move(metadata)),
                                      nullptr);
}

AtomData& Atom::add_data(Json input_data, Json output_data, Json metadata) {
  return data.emplace_back(std::move(input_data), std::move(output_data), 0.0,
                           own_metadata(std::move(metadata)), nullptr);
}

// ---- debugging forms ----------------------------------------------------------------------

std::ostream& operator<<(std::ostream& out, const AtomTemplate& record) {
  // The printed names follow the dict keys, so the field template_ appears as "template".
  return out << "AtomTemplate(template=" << python_repr(record.template_)
             << ", version=" << python_repr(record.version)
             << ", created_at=" << python_repr(record.created_at) << ')';
}

std::ostream& operator<<(std::ostream& out, const AtomMetadata& record) {
  return out << "AtomMetadata(atom_id=" << python_repr(record.atom_id)
             << ", task_type=" << python_repr(record.task_type)
             << ", input_format=" << python_repr(record.input_format)
             << ", output_format=" << python_repr(record.output_format)
             << ", domain=" << python_repr(record.domain) << ", style=" << python_repr(record.style)
             << ", target_samples=" << python_repr(record.target_samples)
             << ", created_at=" << python_repr(record.created_at) << ')';
}

std::ostream& operator<<(std::ostream& out, const TemplateParameters& record) {
  return out << "TemplateParameters(parameters=" << python_repr(record.parameters)
             << ", created_at=" << python_repr(record.created_at)
             << ", metadata=" << python_repr(record.metadata) << ", id=" << python_repr(record.id) << ')';
}

std::ostream& operator<<(std::ostream& out, const AtomData& record) {
  return out << "AtomData(input_data=" << python_repr(record.input_data)
             << ", output_data=" << python_repr(record.output_data)
             << ", created_at=" << python_repr(record.created_at)
             << ", metadata=" << python_repr(record.metadata) << ", id=" << python_repr(record.id) << ')';
}

// Fields appear in the order of the constructor's parameters. The owned records print through
// their own operators, so the result is one nested line.
std::ostream& operator<<(std::ostream& out, const Atom& record) {
  out << "Atom(id=" << python_repr(record.id) << ", provider=" << python_repr(record.provider)
      << ", file_path=" << python_repr(record.file_path)
      << ", line_number=" << python_repr(record.line_number)
      << ", detector=" << python_repr(record.detector) << ", model=" << python_repr(record.model)
      << ", atom_metadata=";
  print_optional(out, record.atom_metadata);
  out << ", template=";
  print_optional(out, record.template_);
  out << ", template_params=";
  print_list(out, record.template_params);
  out << ", data=";
  print_list(out, record.data);
  return out << ')';
}

}  // namespace ravik
