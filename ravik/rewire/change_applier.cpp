/*
 * Finds an atom and its stored change records in the project document, folds the records into a
 * copy of the atom and appends that copy to the document. apply_and_save drives the path:
 * get_atom_by_id, get_diffs_for_atom, apply once per record, then a new id and the save. The class
 * holds no state, so each lookup reads the document through read_project.
 */
#include "ravik/rewire/change_applier.h"

#include "ravik/base/errors.h"
#include "ravik/base/ids.h"
#include "ravik/base/printf_format.h"
#include "ravik/db/store_gateway.h"
#include "ravik/log.h"

namespace ravik::rewire {
namespace {

const auto LOGGER = log::getLogger("ravik.rewire.change_applier");

// The project document, or no value (logged) when the project is missing.
std::optional<Json> read_project(std::int64_t project_id) {
  std::optional<Json> project = db::get_project(project_id);
  if (!project || project->empty()) {
    LOGGER->error("Project %d not found", project_id);
    return std::nullopt;
  }
  return project;
}

// The list under `key`, or an empty list when the map has no such key.
Json list_at(const Json& map, const char* key) { return map.value(key, Json::array()); }

}  // namespace

Atom ChangeApplier::apply(const Atom& atom, const ChangeRecord& diff) {
  if (atom.id != diff.atom_id) {
    throw InvalidValueError("Diff " + python_str(diff.diff_id) + " is for atom " + python_str(diff.atom_id) +
                            ", not " + python_str(atom.id));
  }
  if (!diff.metadata.is_object()) {
    throw WrongTypeError("Metadata of diff " + python_str(diff.diff_id) + " is not a map");
  }
  // Works on a copy, so the caller's atom stays as it was.
  Atom version = atom;
  // Whether a call is gone is a fact about the source's code; a version has none of its own.
  version._other_fields.erase("stale");
  // A null provider or model means no change, so the value from the source or from an earlier
  // record stays.
  if (!diff.provider.is_null()) version.provider = diff.provider;
  if (!diff.model.is_null()) version.model = diff.model;
  for (const auto& [key, value] : diff.metadata.items()) version._other_fields[key] = value;
  // Set after the metadata loop so that a metadata entry of the same name cannot replace the
  // record's id.
  version._other_fields["created_by_diff"] = diff.diff_id;
  LOGGER->debug("Applied diff %s to atom %s", diff.diff_id, atom.id);
  return version;
}

std::optional<Atom> ChangeApplier::get_atom_by_id(std::int64_t project_id, const Json& atom_id) const {
  const std::optional<Json> project = read_project(project_id);
  if (!project) return std::nullopt;
  for (const Json& entry : list_at(*project, "atoms")) {
    // The first entry with the id wins if the list holds duplicates.
    if (entry.is_object() && entry.contains("id") && entry["id"] == atom_id) return Atom::from_dict(entry);
  }
  LOGGER->error("Atom %s not found in project %d", atom_id, project_id);
  return std::nullopt;
}

std::vector<ChangeRecord> ChangeApplier::get_diffs_for_atom(std::int64_t project_id, const Json& atom_id) const {
  std::vector<ChangeRecord> records;
  const std::optional<Json> project = read_project(project_id);
  if (!project) return records;
  // Records marked "unfinished" are read as well, so changes from a run that was cut short also
  // count.
  for (const Json& execution : list_at(*project, "rewire_executions")) {
    for (const Json& diff : list_at(execution, "diffs")) {
      if (diff.is_object() && diff.contains("atom_id") && diff["atom_id"] == atom_id) {
        records.push_back(ChangeRecord::from_dict(diff));
      }
    }
  }
  return records;
}

std::optional<std::string> ChangeApplier::apply_and_save(std::int64_t project_id, const Json& atom_id) const {
  std::optional<Atom> version = get_atom_by_id(project_id, atom_id);
  if (!version) return std::nullopt;
  const std::vector<ChangeRecord> diffs = get_diffs_for_atom(project_id, atom_id);
  if (diffs.empty()) {
    LOGGER->warning("No diffs found for atom %s", atom_id);
    return std::nullopt;
  }
  // Later records win: if the first sets model "m1" and the second "m2", the version ends with
  // "m2" and the second record's id in "created_by_diff". One mismatched record abandons the whole
  // version before anything is saved.
  for (const ChangeRecord& diff : diffs) {
    try {
      version = apply(*version, diff);
    } catch (const InvalidValueError& error) {
      LOGGER->error("Failed to apply diff %s: %s", diff.diff_id, error.what());
      return std::nullopt;
    }
  }
  // The helpers return just the atom and its records, so the document is read again to have one to
  // append to and save.
  std::optional<Json> project = read_project(project_id);
  if (!project) return std::nullopt;

  const std::string new_id = python_str(atom_id) + "_v" + ids::uuid4();
  // The id changes only after the loop, because apply compares it with each record's atom_id and
  // would reject the next record otherwise.
  version->id = new_id;
  version->_other_fields["derived_from"] = atom_id;
  (*project)["atoms"].push_back(version->to_dict());
  db::save_project(*project);
  LOGGER->info("Saved new atom version %s derived from %s", new_id, atom_id);
  return new_id;
}

}  // namespace ravik::rewire
