#pragma once
// What the analysis stages run on a stored project (harvest-prompts, mine-traits) share: the
// project read and checked for a repository path and atoms, and a command line with one
// integer PROJECT_ID. Every stage that asks a model about atoms (criticize, meaning-probe too)
// takes up only the live ones.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "ravik/base/json_text.h"
#include "ravik/commands/command_definition.h"
#include "ravik/log.h"

namespace ravik::commands {

// The atoms (dict forms) whose call is still in the code: all but those withheld below. A value
// that is not a list is returned as it is.
Json live_atoms(Json atoms);

// The atoms of `atoms` (dict forms) that the model stages leave out, by id, with why: "stale"
// (marked so: its call is gone, versions derive from it) or "unexamined" (marked so: its detector
// did not look at its file in the last run, and no call there has its mark any more), and the
// versions derived from such an atom, directly or through other versions, with their source's
// reason. A version has no call of its own, so a mark it copied from its source counts for
// nothing: it is live while its source is.
std::map<Json, std::string> withheld_atoms(const Json& atoms);

// While alive, the stages below take up only the atoms with these ids: `init` runs them over
// what it has just detected, whose lines are current, and not over stored atoms it could not
// re-examine, whose lines may point at other code by now. For the calling thread; not nested.
class StageAtoms {
 public:
  explicit StageAtoms(std::set<Json> ids);
  ~StageAtoms();
  StageAtoms(const StageAtoms&) = delete;
  StageAtoms& operator=(const StageAtoms&) = delete;

 private:
  std::set<Json> ids_;
};

struct StageProject {
  Json document;          // as get_project returns it
  std::string repo_path;  // the document's "repo_path", as stored
  // the document's live atoms, within an open StageAtoms scope only its atoms: a non-empty list
  Json atoms;
};

// The project, or nullopt after logging through `logger` and printing why the stage has nothing
// to do: no such project (red), no repository path (red), no atoms (yellow). Store errors, and a
// "repo_path" or "atoms" of the wrong kind, raise.
std::optional<StageProject> load_stage_project(std::int64_t project_id, const log::Logger& logger);

// A command named `name` whose one required positional argument PROJECT_ID, an integer, is
// handed to `run`.
CommandDefinition project_command(std::string name, std::string description, void (*run)(std::int64_t));

}  // namespace ravik::commands
