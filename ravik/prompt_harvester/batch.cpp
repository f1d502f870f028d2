// The harvest of a whole list of atoms: the atoms that got a template come back in harvest form,
// the others are reported in the log.

#include <map>
#include <set>

#include "ravik/base/errors.h"
#include "ravik/base/text.h"
#include "ravik/log.h"
#include "ravik/prompt_harvester/prompt_harvester.h"

namespace ravik {
namespace {

const auto LOGGER = log::getLogger("ravik.prompt_harvester");

Json or_unknown(const Json& atom, const char* key) { return atom.value(key, Json("unknown")); }

// The atom map with the record's template text, version, parameters and metadata set; keys the
// map already has keep their place.
Json harvest_form(Json atom, const Json& record) {
  atom["template"] = record.value("template", Json(nullptr));
  atom["template_version"] = record.value("version", Json(1));
  atom["template_params"] = record.value("parameters", Json::object());
  atom["template_metadata"] = record.value("metadata", Json::object());
  return atom;
}

Json source_id_of(const Json& atom) {
  const auto source = atom.find("derived_from");
  return source != atom.end() && source->is_string() ? *source : Json();
}

// The atoms of the list by id; a version's source is looked up here.
std::map<Json, const Json*> by_id(const Json& atoms) {
  std::map<Json, const Json*> found;
  for (const Json& atom : atoms) {
    if (atom.is_object() && atom.contains("id")) found.try_emplace(atom.at("id"), &atom);
  }
  return found;
}

// The atom of the list whose call a version stands for: its source, through the sources of
// other versions; null when the chain leaves the list or turns back on itself. An atom that is
// no version stands for itself.
const Json* call_owner(const Json& atom, const std::map<Json, const Json*>& atoms) {
  const Json* current = &atom;
  std::set<const Json*> seen{current};
  for (Json source = source_id_of(*current); !source.is_null(); source = source_id_of(*current)) {
    const auto found = atoms.find(source);
    if (found == atoms.end() || !seen.insert(found->second).second) return nullptr;
    current = found->second;
  }
  return current;
}

// What the harvester is given for `atom`: the atom itself, or for a version its own map with the
// file, line and provider of the atom whose call it stands for.
Json harvested_as(const Json& atom, const Json& owner) {
  if (&atom == &owner) return atom;
  Json stand_in = atom;
  for (const char* key : {"file_path", "line_number", "provider"}) {
    if (owner.contains(key)) {
      stand_in[key] = owner.at(key);
    } else {
      stand_in.erase(key);
    }
  }
  return stand_in;
}

// Every atom that is no version stands on its own call: the search near another atom's line
// passes over it.
void claim_call_lines(const Json& atoms, const std::string& repo_path, HarvestSources& sources) {
  for (const Json& atom : atoms) {
    if (!atom.is_object() || !source_id_of(atom).is_null()) continue;
    const Json file_path = atom.value("file_path", Json(""));
    const Json line_number = atom.value("line_number", Json());
    if (!file_path.is_string() || !line_number.is_number_integer()) continue;
    sources.claim_line(harvest_path(file_path.get<std::string>(), repo_path), line_number.get<std::int64_t>());
  }
}

}  // namespace

Json process_atoms_templates(const Json& atoms, const std::string& repo_path) {
  HarvestSources sources;
  return process_atoms_templates(atoms, repo_path, sources);
}

Json process_atoms_templates(const Json& atoms, const std::string& repo_path, HarvestSources& sources) {
  if (!atoms.is_array()) throw WrongTypeError("atoms must be a list, not " + python_repr(atoms));
  const std::size_t total = atoms.size();
  LOGGER->info("Starting template extraction for %d atoms", total);

  const PromptHarvester harvester;
  claim_call_lines(atoms, repo_path, sources);
  const std::map<Json, const Json*> atoms_by_id = by_id(atoms);
  Json kept = Json::array();
  std::vector<Json> ignored;
  std::size_t position = 0;
  for (const Json& atom : atoms) {
    ++position;
    if (!atom.is_object()) throw WrongTypeError("atom must be a map, not " + python_repr(atom));
    const Json atom_id = atom.value("id", Json(nullptr));
    std::optional<Json> record;
    if (const Json* owner = call_owner(atom, atoms_by_id)) {
      record = harvester.extract_template_from_atom(harvested_as(atom, *owner), repo_path, sources);
    } else {
      LOGGER->warning("Atom %s derives from %s, which is not among the atoms harvested: its call is unknown",
                      atom_id, source_id_of(atom));
    }
    if (record && !record->empty()) {
      const Json template_text = record->value("template", Json(nullptr));
      const std::size_t characters = template_text.is_string() ? text::length(template_text.get<std::string>()) : 0;
      const std::size_t parameters = record->contains("parameters") ? record->at("parameters").size() : 0;
      kept.push_back(harvest_form(atom, *record));
      LOGGER->info("Successfully extracted template for atom %s (%d/%d): %d chars, %d params", atom_id, position, total,
                   characters, parameters);
    } else {
      ignored.push_back(atom);
      LOGGER->warning("⚠️  Ignoring atom %s (%d/%d) - no template extracted from %s:%s", atom_id, position, total,
                      or_unknown(atom, "file_path"), or_unknown(atom, "line_number"));
    }
  }

  LOGGER->info("Completed template extraction for %d atoms", total);
  LOGGER->info("✅ Kept %d atoms with templates", kept.size());
  if (!ignored.empty()) {
    LOGGER->warning("⚠️  Ignored %d atoms without templates:", ignored.size());
    for (const Json& atom : ignored) {
      LOGGER->warning("   - %s in %s:%s (detector: %s, pattern: %s)", or_unknown(atom, "provider"),
                      or_unknown(atom, "file_path"), or_unknown(atom, "line_number"), or_unknown(atom, "detector"),
                      or_unknown(atom, "pattern_type"));
    }
  }
  return kept;
}

}  // namespace ravik
