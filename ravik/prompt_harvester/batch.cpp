// The harvest of a whole list of atoms: the atoms that got a template come back in harvest form,
// the others are reported in the log.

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

}  // namespace

Json process_atoms_templates(const Json& atoms, const std::string& repo_path) {
  if (!atoms.is_array()) throw WrongTypeError("atoms must be a list, not " + python_repr(atoms));
  const std::size_t total = atoms.size();
  LOGGER->info("Starting template extraction for %d atoms", total);

  const PromptHarvester harvester;
  // Atoms of one file share its text and its parse.
  HarvestSources sources;
  Json kept = Json::array();
  std::vector<Json> ignored;
  std::size_t position = 0;
  for (const Json& atom : atoms) {
    ++position;
    if (!atom.is_object()) throw WrongTypeError("atom must be a map, not " + python_repr(atom));
    const Json atom_id = atom.value("id", Json(nullptr));
    const std::optional<Json> record = harvester.extract_template_from_atom(atom, repo_path, sources);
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
