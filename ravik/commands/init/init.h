#pragma once
// The `init` command: analyses one repository end to end and leaves a stored project behind.
// It prepares the target (target.h), collects semantic and technical metadata
// (semantic_metadata.h, technical_metadata.h), saves the project document, detects workflows
// and atoms, runs harvest-prompts and mine-traits in-process and the semantic analysis per atom
// when atoms were found, builds the workflow/atom/model graph (workflows.h) and saves the
// document a last time, reporting every stage on the terminal and in the log. On a repository
// stored before, detections keep the stored atoms of their calls and the atoms whose call is
// gone are removed or marked stale (stored_atoms.h). A run holds the repository's project lock
// from before the repository is prepared to its end, so runs on one repository take turns.

#include <string>

#include "ravik/commands/command_definition.h"

namespace ravik::commands {

// Runs the pipeline on a local folder or a repository URL. The commands it runs and the
// semantic analysis never end it; any other error ends it where it happened, after a logged
// error and a red "❌ Error: " line, and is raised again (a CommandError for a target that cannot
// be prepared). Nothing stored before the error is undone.
void init(const std::string& target);

CommandDefinition init_command();

}  // namespace ravik::commands
