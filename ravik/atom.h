#pragma once
// The atom model that detection, the store, the analysis stages and rewiring pass between them:
// an atom (one language-model call site) and the records it owns, each with its dict form.
//
// Fields that a dict form fills hold ravik::Json: from_dict takes values over as they are, so a
// field may hold null ("no value") or a value of another kind than usual (a line number given
// as text stays text), and to_dict writes back exactly what was read.
//
// The marks that rewiring puts on a new atom version ("created_by_diff", "derived_from") live in
// `_other_fields`, which to_dict writes as top-level keys.

#include <optional>
#include <ostream>
#include <vector>

#include "ravik/base/json_text.h"

namespace ravik {

struct AtomTemplate {
  Json template_;  // the prompt template text
  Json version;
  Json created_at;

  explicit AtomTemplate(Json template_text, Json version = 1, Json created_at = 0.0);

  Json to_dict() const&;
  Json to_dict() &&;  // moves the fields into the dict form
  static AtomTemplate from_dict(const Json& data);
  bool operator==(const AtomTemplate& other) const;
};

struct AtomMetadata {
  Json atom_id;
  Json task_type;
  Json input_format;
  Json output_format;
  Json domain;
  Json style;
  Json target_samples;
  Json created_at;

  explicit AtomMetadata(Json atom_id = "", Json task_type = nullptr, Json input_format = nullptr,
               Json output_format = nullptr, Json domain = nullptr, Json style = nullptr,
               Json target_samples = 100, Json created_at = 0.0);

  Json to_dict() const&;
  Json to_dict() &&;  // moves the fields into the dict form
  static AtomMetadata from_dict(const Json& data);
  bool operator==(const AtomMetadata& other) const;
};

struct TemplateParameters {
  Json parameters;
  Json created_at;
  Json metadata;
  Json id;  // the store's row id

  explicit TemplateParameters(Json parameters, Json created_at = 0.0, Json metadata = Json::object(),
                              Json id = nullptr);

  Json to_dict() const&;
  Json to_dict() &&;  // moves the fields into the dict form
  static TemplateParameters from_dict(const Json& data);
  bool operator==(const TemplateParameters& other) const;
};

struct AtomData {
  Json input_data;
  Json output_data;
  Json created_at;
  Json metadata;
  Json id;  // the store's row id

  AtomData(Json input_data, Json output_data, Json created_at = 0.0, Json metadata = Json::object(),
           Json id = nullptr);

  Json to_dict() const&;
  Json to_dict() &&;  // moves the fields into the dict form
  static AtomData from_dict(const Json& data);
  bool operator==(const AtomData& other) const;
};

struct Atom {
  Json id;
  Json provider;  // null when the dict form named none
  Json file_path;
  Json line_number;
  Json detector;
  Json model;
  std::optional<AtomMetadata> atom_metadata;
  std::optional<AtomTemplate> template_;
  std::vector<TemplateParameters> template_params;
  std::vector<AtomData> data;
  Json _other_fields;  // dict-form keys without a field, in the order met

  Atom(Json id, Json provider, Json file_path, Json line_number, Json detector, Json model = nullptr,
       std::optional<AtomMetadata> atom_metadata = std::nullopt,
       std::optional<AtomTemplate> template_ = std::nullopt,
       std::vector<TemplateParameters> template_params = {}, std::vector<AtomData> data = {},
       Json other_fields = Json::object());

  Json to_dict() const&;
  Json to_dict() &&;  // moves the fields into the dict form
  static Atom from_dict(const Json& data);
  bool operator==(const Atom& other) const;

  // Each mutator returns the record the atom now holds. References into template_params and
  // data stay valid only until the next append to that list.
  AtomTemplate& set_template(const std::string& template_text, Json version = 1);
  AtomMetadata& set_atom_metadata(Json task_type = nullptr, Json input_format = nullptr,
                                  Json output_format = nullptr, Json domain = nullptr,
                                  Json style = nullptr, Json target_samples = 100);
  TemplateParameters& add_template_params(Json parameters, Json metadata = nullptr);
  AtomData& add_data(Json input_data, Json output_data, Json metadata = nullptr);
};

// Debugging forms; an atom's form leaves `_other_fields` out.
std::ostream& operator<<(std::ostream& out, const AtomTemplate& record);
std::ostream& operator<<(std::ostream& out, const AtomMetadata& record);
std::ostream& operator<<(std::ostream& out, const TemplateParameters& record);
std::ostream& operator<<(std::ostream& out, const AtomData& record);
std::ostream& operator<<(std::ostream& out, const Atom& record);

}  // namespace ravik
