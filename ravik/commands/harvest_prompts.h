#pragma once
// Command that harvests the prompt templates of one stored project: the document's atoms are
// replaced by those that got a template, the document is saved, and each template and its
// parameter set are stored for the atom.

#include <cstdint>

#include "ravik/commands/command_definition.h"

namespace ravik {
class HarvestSources;
}

namespace ravik::commands {

// Reports on the terminal and in the log and returns normally whatever befell the project (no
// such project, nothing to harvest, a store failure), so a caller running it as one stage goes on.
void harvest_prompts(std::int64_t project_id);
// The same, reading the atoms' files through `sources`, which may hold the parses that an
// earlier stage of the run made of them.
void harvest_prompts(std::int64_t project_id, HarvestSources& sources);

CommandDefinition harvest_prompts_command();

}  // namespace ravik::commands
