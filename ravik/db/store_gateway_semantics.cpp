// The semantic description of an atom: its template semantics (one row), its parameter
// semantics (one row per parameter) and its parameter examples (a set per parameter, always
// replaced whole).

#include "ravik/base/clock.h"
#include "ravik/base/json_members.h"
#include "ravik/db/store_frame.h"
#include "ravik/db/store_gateway.h"

namespace ravik::db {
namespace {

using frame::LOGGER;

// Every member is a reference, so an instance owns nothing and is usable only while the caller's
// values live. Each function here builds one as a local, calls require_kinds on it, then lets the
// write lambda capture it. Storing one beyond the call would leave it pointing at dead objects.
struct TemplateSemantics {
  const Json& template_purpose;
  const Json& domain_context;
  const Json& output_structure;
  const Json& output_description;
  const Json& complexity_level;
  const Json& language_style;
  const Json& version;

  // The kinds the table's columns hold; checked before anything is written.
  void require_kinds(const Json& atom_id) const {
    frame::require_text(atom_id, "atom_id");
    frame::require_text(template_purpose, "template_purpose");
    frame::require_text(domain_context, "domain_context");
    frame::require_optional_text(output_structure, "output_structure");
    frame::require_optional_text(output_description, "output_description");
    frame::require_optional_text(complexity_level, "complexity_level");
    frame::require_optional_text(language_style, "language_style");
    // The test is on the JSON kind, not on the numeric value: 2 passes, while 2.0, "2", true and
    // null all throw.
    if (!version.is_number_integer()) {
      throw WrongTypeError(std::string("'version' must be an integer, not ") + version.type_name());
    }
  }
};

// Expects the row to exist already: with no match the UPDATE changes nothing and reports nothing,
// so both callers look the row up first. It does not commit either, which lets
// replace_semantic_description put it inside a larger transaction.
void overwrite_template_semantics(Cursor& cursor, const Json& atom_id,
                                  const TemplateSemantics& values) {
  // The values bind by position, so the list must follow the order of the question marks: atom_id
  // comes last here but first in the INSERT below. created_at is renewed on each overwrite, so it
  // tells when the row was last written. template_basis is not in the statement and keeps its
  // stored value.
  cursor.execute(
      "UPDATE template_semantics SET template_purpose = ?, domain_context = ?, "
      "output_structure = ?, output_description = ?, complexity_level = ?, language_style = ?, "
      "created_at = ?, version = ? WHERE atom_id = ?",
      {values.template_purpose, values.domain_context, values.output_structure,
       values.output_description, values.complexity_level, values.language_style, clock::now(),
       values.version, atom_id});
}

// Inserts the atom's row, or overwrites the one stored.
void write_template_semantics(Cursor& cursor, const Json& atom_id, const TemplateSemantics& values) {
  // Going through UPDATE when a row exists keeps that row's id and its template_basis.
  if (frame::found(cursor, "SELECT id FROM template_semantics WHERE atom_id = ?", {atom_id})) {
    overwrite_template_semantics(cursor, atom_id, values);
    return;
  }
  // template_basis is left out here too; record_template_basis or replace_semantic_description
  // fills it in afterwards with an UPDATE of its own.
  cursor.execute(
      "INSERT INTO template_semantics (atom_id, template_purpose, domain_context, "
      "output_structure, output_description, complexity_level, language_style, created_at, "
      "version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {atom_id, values.template_purpose, values.domain_context, values.output_structure,
       values.output_description, values.complexity_level, values.language_style, clock::now(),
       values.version});
}

// Holds references only, under the same lifetime rule as TemplateSemantics. The atom id and
// parameter name are not members because they identify the row instead of being values written
// over it; require_kinds takes them as arguments so that one call checks everything the statement
// will bind.
struct ParameterSemantics {
  const Json& semantic_type;
  const Json& semantic_description;
  const Json& value_domain;
  const Json& value_pattern;
  const Json& generation_strategy;
  const Json& constraints_json;

  // The kinds the table's columns hold; checked before anything is written.
  void require_kinds(const Json& atom_id, const Json& parameter_name) const {
    frame::require_text(atom_id, "atom_id");
    frame::require_text(parameter_name, "parameter_name");
    frame::require_text(semantic_type, "semantic_type");
    frame::require_text(semantic_description, "semantic_description");
    frame::require_optional_text(value_domain, "value_domain");
    frame::require_optional_text(value_pattern, "value_pattern");
    frame::require_optional_text(generation_strategy, "generation_strategy");
    frame::require_optional_text(constraints_json, "constraints_json");
  }
};

// A parameter's row is identified by the atom id and the name together, since two atoms may use
// the same parameter name. The save and update paths share this text, so they agree on when a row
// counts as stored.
constexpr const char* kParameterLookup =
    "SELECT id FROM parameter_semantics WHERE atom_id = ? AND parameter_name = ?";

// The two identifying values bind last, for the WHERE clause. As with the template row, the caller
// must have found the row beforehand and must commit afterwards.
void overwrite_parameter_semantics(Cursor& cursor, const Json& atom_id, const Json& parameter_name,
                                   const ParameterSemantics& values) {
  cursor.execute(
      "UPDATE parameter_semantics SET semantic_type = ?, semantic_description = ?, "
      "value_domain = ?, value_pattern = ?, generation_strategy = ?, constraints_json = ?, "
      "created_at = ? WHERE atom_id = ? AND parameter_name = ?",
      {values.semantic_type, values.semantic_description, values.value_domain, values.value_pattern,
       values.generation_strategy, values.constraints_json, clock::now(), atom_id, parameter_name});
}

// Inserts the parameter's row, or overwrites the one stored.
void write_parameter_semantics(Cursor& cursor, const Json& atom_id, const Json& parameter_name,
                               const ParameterSemantics& values) {
  // During a full replacement the atom's old rows are already deleted on this cursor, so a hit
  // there means the description names one parameter twice. The later entry then wins: two entries
  // called "size" leave one row with the second one's values.
  if (frame::found(cursor, kParameterLookup, {atom_id, parameter_name})) {
    overwrite_parameter_semantics(cursor, atom_id, parameter_name, values);
    return;
  }
  cursor.execute(
      "INSERT INTO parameter_semantics (atom_id, parameter_name, semantic_type, "
      "semantic_description, value_domain, value_pattern, generation_strategy, "
      "constraints_json, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {atom_id, parameter_name, values.semantic_type, values.semantic_description,
       values.value_domain, values.value_pattern, values.generation_strategy,
       values.constraints_json, clock::now()});
}

// The result refers into `parameter` and copies nothing, so it must not outlive the argument. Both
// loops that call it pass an element of the caller's description and use the result within the
// same statement.
ParameterSemantics values_of(const ParameterDescription& parameter) {
  return {parameter.semantic_type,  parameter.semantic_description, parameter.value_domain,
          parameter.value_pattern, parameter.generation_strategy,  parameter.constraints_json};
}

// Every example must be a map with a "value" holding nothing that cannot be stored; checked
// before the old set is touched, so a bad item leaves it as it was.
void require_storable_examples(const Json& examples) {
  // An empty list passes, since there is no item to refuse; writing it then simply clears the
  // stored set.
  for (const Json& example : examples) {
    // "type" and "confidence" are optional, so an absent one is checked as null. The defaults that
    // end up in the row are chosen later, in write_examples.
    frame::require_finite_all(require_key(example, "value"), member_or(example, "type", nullptr),
                              member_or(example, "confidence", nullptr));
  }
}

void require_example_set(const Json& atom_id, const Json& parameter_name, const Json& examples) {
  frame::require_text(atom_id, "atom_id");
  frame::require_text(parameter_name, "parameter_name");
  // Without this check a null would get through: looping over a JSON null visits nothing, so the
  // old examples would be deleted and none written. An object would be walked value by value as if
  // it were a list. The items themselves are left to require_storable_examples.
  if (!examples.is_array()) throw WrongTypeError("examples must be a list");
}

// Replaces the set by deleting the pair's rows and inserting the new ones, and leaves the commit
// to the caller so that both halves take effect together. Nothing is merged or compared with the
// old set, and equal items in the list are each inserted.
void write_examples(Cursor& cursor, const Json& atom_id, const Json& parameter_name,
                    const Json& examples) {
  cursor.execute("DELETE FROM parameter_examples WHERE atom_id = ? AND parameter_name = ?",
                 {atom_id, parameter_name});
  for (const Json& example : examples) {
    // Reading "value" with [] on a const object requires the key to be there, so
    // require_storable_examples must have run on this list. An item of just {"value": 5} is stored
    // with type "generated" and confidence 1.0. The source text is the same for every route that
    // leads here.
    cursor.execute(
        "INSERT INTO parameter_examples (atom_id, parameter_name, example_value, example_type, "
        "confidence_score, source, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {atom_id, parameter_name, example["value"], member_or(example, "type", "generated"),
         member_or(example, "confidence", 1.0), "updated_examples", clock::now()});
  }
}

// The shared body of saving and updating examples. `entry_text` is a log format that must take a
// count, the atom id and the parameter name, in that order. Both checks sit outside frame::write,
// so a bad argument throws straight to the caller before any statement is run.
bool replace_parameter_examples(const char* entry_text, const Json& atom_id,
                                const Json& parameter_name, const Json& examples) {
  require_example_set(atom_id, parameter_name, examples);
  // Logged only after the list check, so the size really is a number of examples.
  LOGGER->info(entry_text, examples.size(), atom_id, parameter_name);
  require_storable_examples(examples);
  return frame::write(
      "Failed to update parameter examples: %s", false, [&](Connection& connection) {
        auto cursor = connection.cursor();
        write_examples(cursor, atom_id, parameter_name, examples);
        // The single commit covers the DELETE and all the INSERTs; if an insert throws, it is
        // never reached.
        connection.commit();
        LOGGER->info("Updated %d examples for %s.%s", examples.size(), atom_id, parameter_name);
        return true;
      });
}

}  // namespace

// ---- Template semantics ----

bool save_template_semantics(const Json& atom_id, const Json& template_purpose,
                             const Json& domain_context, const Json& output_structure,
                             const Json& output_description, const Json& complexity_level,
                             const Json& language_style, const Json& version) {
  LOGGER->info("Saving template semantics for atom %s", atom_id);
  // The lambda below captures this by reference. That holds because the struct and the arguments
  // it refers to stay alive until the function returns.
  const TemplateSemantics values{
      template_purpose, domain_context, output_structure, output_description,
      complexity_level, language_style, version};
  values.require_kinds(atom_id);
  return frame::write("Failed to save template semantics: %s", false, [&](Connection& connection) {
    auto cursor = connection.cursor();
    // Saving may insert a row, so the atom itself must exist. An unknown id is answered with
    // false, not an exception, and at that point nothing has been written.
    if (!frame::found(cursor, "SELECT atom_id FROM atoms WHERE atom_id = ?", {atom_id})) {
      LOGGER->error("Atom not found with ID: %s", atom_id);
      return false;
    }
    write_template_semantics(cursor, atom_id, values);
    connection.commit();
    LOGGER->info("Template semantics saved successfully for atom: %s", atom_id);
    return true;
  });
}

// Returns the row with all its columns, template_basis included, or nullopt when the atom has no
// template semantics. Absence is logged as a warning and is not treated as a failure; the atoms
// table is not consulted, so an unknown atom gives the same answer.
std::optional<Json> get_template_semantics(const Json& atom_id) {
  LOGGER->info("Getting template semantics for atom %s", atom_id);
  return frame::read("Failed to get template semantics: %s", [&](Connection& connection) {
    auto cursor = connection.cursor();
    auto row =
        cursor.execute("SELECT * FROM template_semantics WHERE atom_id = ?", {atom_id}).fetchone();
    if (!row) LOGGER->warning("No template semantics found for atom %s", atom_id);
    return row;
  });
}

// Differs from saving in what must exist beforehand: the semantics row, not just the atom. For an
// atom that has no semantics yet, save_template_semantics inserts a row, while this returns false
// and writes nothing.
bool update_template_semantics(const Json& atom_id, const Json& template_purpose,
                               const Json& domain_context, const Json& output_structure,
                               const Json& output_description, const Json& complexity_level,
                               const Json& language_style, const Json& version) {
  LOGGER->info("Updating template semantics for atom %s", atom_id);
  const TemplateSemantics values{
      template_purpose, domain_context, output_structure, output_description,
      complexity_level, language_style, version};
  values.require_kinds(atom_id);
  return frame::write(
      "Failed to update template semantics: %s", false, [&](Connection& connection) {
        auto cursor = connection.cursor();
        // The lookup is what lets a missing row be reported, because overwrite_template_semantics
        // stays silent when it matches none.
        if (!frame::found(cursor, "SELECT id FROM template_semantics WHERE atom_id = ?",
                          {atom_id})) {
          LOGGER->error("No template semantics found for atom with ID: %s", atom_id);
          return false;
        }
        overwrite_template_semantics(cursor, atom_id, values);
        connection.commit();
        LOGGER->info("Template semantics updated successfully for atom: %s", atom_id);
        return true;
      });
}

// The statement names template_semantics alone. The parameter semantics and examples of the atom
// sit in tables of their own, with their own delete functions.
bool delete_template_semantics(const Json& atom_id) {
  LOGGER->info("Deleting template semantics for atom: %s", atom_id);
  return frame::delete_counted("Failed to delete template semantics: %s",
                               "Template semantics deletion %s",
                               "DELETE FROM template_semantics WHERE atom_id = ?", {atom_id});
}

// Sets one column of an existing row and leaves created_at and version alone. It never inserts, so
// the template semantics have to be saved first.
bool record_template_basis(const Json& atom_id, const Json& template_basis) {
  frame::require_optional_text(template_basis, "template_basis");
  return frame::write("Failed to record the template of semantics: %s", false,
                      [&](Connection& connection) {
                        auto cursor = connection.cursor();
                        cursor.execute(
                            "UPDATE template_semantics SET template_basis = ? WHERE atom_id = ?",
                            {template_basis, atom_id});
                        connection.commit();
                        // Zero matched rows means the atom has no template semantics; the result
                        // is then false although the statement ran and was committed.
                        return cursor.rowcount() > 0;
                      });
}

// Works in two phases: every part of the description is checked first, then everything is written
// under one commit. The outcome is the new description alone: if parameters "a" and "b" are stored
// and the description lists only "b", the semantics and examples of "a" are gone afterwards.
bool replace_semantic_description(const Json& atom_id, const SemanticDescription& description,
                                  const Json& template_basis) {
  LOGGER->info("Replacing the semantic description of atom %s", atom_id);
  // A replaced description starts again at version 1, whatever number the old row held. It is a
  // named object because `values` keeps a reference to it until the write is done.
  const Json version = 1;
  const TemplateSemantics values{description.template_purpose,   description.domain_context,
                                 description.output_structure,   description.output_description,
                                 description.complexity_level,   description.language_style,
                                 version};
  values.require_kinds(atom_id);
  // A separate pass before the write, so that a wrong kind in the last parameter is found before
  // the first row is deleted.
  for (const ParameterDescription& parameter : description.parameters) {
    values_of(parameter).require_kinds(atom_id, parameter.parameter_name);
  }
  // Set names are not matched against the listed parameters, so examples may be given for a
  // parameter that has no entry in description.parameters.
  for (const ExampleSet& set : description.examples) {
    require_example_set(atom_id, set.parameter_name, set.examples);
    require_storable_examples(set.examples);
  }
  frame::require_optional_text(template_basis, "template_basis");
  return frame::write(
      "Failed to replace the semantic description: %s", false, [&](Connection& connection) {
        auto cursor = connection.cursor();
        if (!frame::found(cursor, "SELECT atom_id FROM atoms WHERE atom_id = ?", {atom_id})) {
          LOGGER->error("Atom not found with ID: %s", atom_id);
          return false;
        }
        // Needed because write_parameter_semantics touches only the names it is given; rows of
        // parameters that the new description drops would otherwise stay.
        cursor.execute("DELETE FROM parameter_semantics WHERE atom_id = ?", {atom_id});
        // Likewise, write_examples clears only its own parameter, so this removes the sets of
        // parameters that receive no new examples.
        cursor.execute("DELETE FROM parameter_examples WHERE atom_id = ?", {atom_id});
        // Has to come before the template_basis UPDATE: for an atom without template semantics
        // this inserts the row which that UPDATE then matches.
        write_template_semantics(cursor, atom_id, values);
        // Run every time, since an overwritten row would otherwise keep the basis of the
        // description it replaces.
        cursor.execute("UPDATE template_semantics SET template_basis = ? WHERE atom_id = ?",
                       {template_basis, atom_id});
        for (const ParameterDescription& parameter : description.parameters) {
          write_parameter_semantics(cursor, atom_id, parameter.parameter_name, values_of(parameter));
        }
        // Two sets for one parameter do not add up, because write_examples deletes before it
        // inserts: values 1 and 2 followed by a set holding only 3 leave just 3.
        for (const ExampleSet& set : description.examples) {
          write_examples(cursor, atom_id, set.parameter_name, set.examples);
        }
        // The only commit of the replacement, placed last so that the deletes above are never made
        // permanent without the rows that follow them.
        connection.commit();
        LOGGER->info("Semantic description replaced for atom: %s", atom_id);
        return true;
      });
}

// ---- Parameter semantics ----

bool save_parameter_semantics(const Json& atom_id, const Json& parameter_name,
                              const Json& semantic_type, const Json& semantic_description,
                              const Json& value_domain, const Json& value_pattern,
                              const Json& generation_strategy, const Json& constraints_json) {
  LOGGER->info("Saving parameter semantics for %s.%s", atom_id, parameter_name);
  const ParameterSemantics values{semantic_type, semantic_description, value_domain,
                                  value_pattern, generation_strategy,  constraints_json};
  values.require_kinds(atom_id, parameter_name);
  return frame::write("Failed to save parameter semantics: %s", false, [&](Connection& connection) {
    auto cursor = connection.cursor();
    // Insert or overwrite is decided inside, so the caller gets true in both cases and cannot tell
    // them apart.
    write_parameter_semantics(cursor, atom_id, parameter_name, values);
    connection.commit();
    LOGGER->info("Parameter semantics saved for %s.%s", atom_id, parameter_name);
    return true;
  });
}

// Rows come back in name order, not in the order they were saved. An atom without any yields an
// empty vector, with no warning.
std::vector<Json> get_parameter_semantics(const Json& atom_id) {
  LOGGER->info("Getting parameter semantics for atom %s", atom_id);
  return frame::read("Failed to get parameter semantics: %s", [&](Connection& connection) {
    return connection.cursor()
        .execute("SELECT * FROM parameter_semantics WHERE atom_id = ? ORDER BY parameter_name",
                 {atom_id})
        .fetchall();
  });
}

bool update_parameter_semantics(const Json& atom_id, const Json& parameter_name,
                                const Json& semantic_type, const Json& semantic_description,
                                const Json& value_domain, const Json& value_pattern,
                                const Json& generation_strategy, const Json& constraints_json) {
  LOGGER->info("Updating parameter semantics for %s.%s", atom_id, parameter_name);
  const ParameterSemantics values{semantic_type, semantic_description, value_domain,
                                  value_pattern, generation_strategy,  constraints_json};
  values.require_kinds(atom_id, parameter_name);
  return frame::write(
      "Failed to update parameter semantics: %s", false, [&](Connection& connection) {
        auto cursor = connection.cursor();
        // Unlike saving, a pair that is not stored is refused with false, so a mistyped parameter
        // name cannot create a row.
        if (!frame::found(cursor, kParameterLookup, {atom_id, parameter_name})) {
          LOGGER->error("No parameter semantics found for %s.%s", atom_id, parameter_name);
          return false;
        }
        overwrite_parameter_semantics(cursor, atom_id, parameter_name, values);
        connection.commit();
        LOGGER->info("Parameter semantics updated for %s.%s", atom_id, parameter_name);
        return true;
      });
}

// Leaves the parameter's examples in place; they go through delete_parameter_examples.
bool delete_parameter_semantics(const Json& atom_id, const Json& parameter_name) {
  LOGGER->info("Deleting parameter semantics for %s.%s", atom_id, parameter_name);
  return frame::delete_counted(
      "Failed to delete parameter semantics: %s", "Parameter semantics deletion %s",
      "DELETE FROM parameter_semantics WHERE atom_id = ? AND parameter_name = ?",
      {atom_id, parameter_name});
}

// ---- Parameter examples ----

bool save_parameter_examples(const Json& atom_id, const Json& parameter_name,
                             const Json& examples) {
  // An empty list is valid and leaves the parameter without examples.
  return replace_parameter_examples("Saving %d examples for %s.%s", atom_id, parameter_name,
                                    examples);
}

// Does the same as save_parameter_examples apart from the log text. It does not require a stored
// set, so updating a parameter that has no examples creates them.
bool update_parameter_examples(const Json& atom_id, const Json& parameter_name,
                               const Json& examples) {
  return replace_parameter_examples("Updating %d examples for %s.%s", atom_id, parameter_name,
                                    examples);
}

// Highest confidence first, and among equals the newest first. An item saved without a confidence
// counts as 1.0, so it comes before one stored with 0.8.
std::vector<Json> get_parameter_examples(const Json& atom_id, const Json& parameter_name) {
  LOGGER->info("Getting examples for %s.%s", atom_id, parameter_name);
  return frame::read("Failed to get parameter examples: %s", [&](Connection& connection) {
    return connection.cursor()
        .execute(
            "SELECT * FROM parameter_examples WHERE atom_id = ? AND parameter_name = ? "
            "ORDER BY confidence_score DESC, created_at DESC",
            {atom_id, parameter_name})
        .fetchall();
  });
}

// Removes the whole set of one parameter and leaves its semantics row untouched.
bool delete_parameter_examples(const Json& atom_id, const Json& parameter_name) {
  LOGGER->info("Deleting examples for %s.%s", atom_id, parameter_name);
  return frame::delete_counted(
      "Failed to delete parameter examples: %s", "Parameter examples deletion %s",
      "DELETE FROM parameter_examples WHERE atom_id = ? AND parameter_name = ?",
      {atom_id, parameter_name});
}

}  // namespace ravik::db
