/*
 * Decides which atoms of a stored project the analysis stages take up and loads the project for
 * them. load_stage_project reads the document, checks its path, and passes the atoms through
 * live_atoms and then through the ids of an open StageAtoms scope, which it finds in a
 * thread-local pointer. project_command wraps such a stage as a command with one id argument.
 */
#include "ravik/commands/project_stage.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "ravik/base/errors.h"
#include "ravik/base/printf_format.h"
#include "ravik/base/text.h"
#include "ravik/console/console.h"
#include "ravik/db/store_gateway.h"

namespace ravik::commands {
namespace {

Json id_of(const Json& atom) { return atom.is_object() ? atom.value("id", Json()) : Json(); }

Json source_of(const Json& atom) {
  return atom.is_object() ? atom.value("derived_from", Json()) : Json();
}

// Why an atom with a call of its own is withheld, or nullopt when it is not.
std::optional<std::string> own_withholding(const Json& atom) {
  // An atom with a source is a version, so its own marks are ignored and withheld_atoms judges it
  // by that source.
  if (!atom.is_object() || !source_of(atom).is_null()) return std::nullopt;
  // The order matters when both marks are set: "stale" is the reason given.
  for (const char* mark : {"stale", "unexamined"}) {
    if (truthy(atom.value(mark, Json()))) return mark;
  }
  return std::nullopt;
}

// The ids of the open StageAtoms scope, if one is open.
thread_local const std::set<Json>* stage_ids = nullptr;

}  // namespace

std::map<Json, std::string> withheld_atoms(const Json& atoms) {
  std::map<Json, std::string> withheld;  // by id; an atom without one names no other
  if (!atoms.is_array()) return withheld;
  for (const Json& atom : atoms) {
    if (const auto why = own_withholding(atom); why && !id_of(atom).is_null()) withheld[id_of(atom)] = *why;
  }
  // Repeats until a pass adds nothing, because a version may stand before its source. For C from
  // B, B from A, with A stale and the list in the order C, B, A, the first pass adds B, the second
  // C, and the third ends the loop. emplace keeps existing entries, so even a cycle of sources
  // comes to an end.
  for (bool grew = !withheld.empty(); grew;) {
    grew = false;
    for (const Json& atom : atoms) {
      const Json id = id_of(atom);
      // Null is never a key of the map, so an atom without a source matches nothing.
      const auto source = withheld.find(source_of(atom));
      if (!id.is_null() && source != withheld.end()) grew = withheld.emplace(id, source->second).second || grew;
    }
  }
  return withheld;
}

Json live_atoms(Json atoms) {
  if (!atoms.is_array()) return atoms;
  const std::map<Json, std::string> withheld = withheld_atoms(atoms);
  Json live = Json::array();
  for (Json& atom : atoms) {
    // A marked atom without an id is missing from the map, hence the separate test of its own
    // marks.
    if (!own_withholding(atom) && withheld.count(id_of(atom)) == 0) live.push_back(std::move(atom));
  }
  return live;
}

// The pointer refers to this object's own member, which is why the class cannot be copied.
StageAtoms::StageAtoms(std::set<Json> ids) : ids_(std::move(ids)) { stage_ids = &ids_; }

StageAtoms::~StageAtoms() { stage_ids = nullptr; }

namespace {

// The live atoms, narrowed to those of the open scope.
Json stage_atoms(Json atoms) {
  // Withheld atoms go first, while the list is still whole: after narrowing, a version's stale
  // source might be absent and the version would pass as live.
  atoms = live_atoms(std::move(atoms));
  if (stage_ids == nullptr || !atoms.is_array()) return atoms;
  Json taken = Json::array();
  for (Json& atom : atoms) {
    if (stage_ids->count(id_of(atom)) > 0) taken.push_back(std::move(atom));
  }
  return taken;
}

}  // namespace

std::optional<StageProject> load_stage_project(std::int64_t project_id, const log::Logger& logger) {
  const std::string id = std::to_string(project_id);
  std::optional<Json> document = db::get_project(project_id);
  if (!document || document->empty()) {
    logger.error("Project %d not found in database", project_id);
    console::echo("❌ Project " + id + " not found", {console::Colour::Red});
    return std::nullopt;
  }
  const Json repo_path = document->value("repo_path", Json());
  if (!truthy(repo_path)) {
    logger.error("Project %d has no repository path", project_id);
    console::echo("❌ Project " + id + " has no repository path", {console::Colour::Red});
    return std::nullopt;
  }
  if (!repo_path.is_string()) throw WrongTypeError("repo_path must be text, not " + python_repr(repo_path));
  Json atoms = stage_atoms(document->value("atoms", Json::array()));
  // An empty or null value means nothing to do; another value that is not a list raises below.
  if (!truthy(atoms)) {
    logger.warning("No atoms found in project %d", project_id);
    console::echo("⚠️  No atoms found in project " + id, {console::Colour::Yellow});
    return std::nullopt;
  }
  if (!atoms.is_array()) throw WrongTypeError("atoms must be a list, not " + python_repr(atoms));
  return StageProject{std::move(*document), repo_path.get<std::string>(), std::move(atoms)};
}

CommandDefinition project_command(std::string name, std::string description, void (*run)(std::int64_t)) {
  return {std::move(name), std::move(description), [run](CLI::App& command) {
            // Shared with the callback, which runs after this function has returned.
            auto project_id = std::make_shared<std::int64_t>(0);
            command.add_option("PROJECT_ID", *project_id)->required();
            command.callback([run, project_id] { run(*project_id); });
          }};
}

}  // namespace ravik::commands
