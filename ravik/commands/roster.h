#pragma once
// Command that lists stored atoms, of one project or of all, filtered, sorted and cut to a limit,
// as a table with a summary or as a JSON listing. It only reads the store.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ravik/base/json_text.h"
#include "ravik/commands/command_definition.h"

namespace ravik::commands {

// `project_id` absent or 0 lists every project. Filters given as empty text are not applied.
// `format` "json" prints the listing, anything else the table; `sort` is one of "id",
// "provider", "file" and "line" (another value leaves the order as collected); a `limit` of 0
// keeps everything and a negative one drops that many entries from the end. Keys of any kind
// sort (numbers, then texts), a line number held as text counts as its number, and a provider,
// model or framework that is not text counts as absent. A missing project,
// an empty store and an empty result are reported as plain lines; every failure raises
// CommandError "Failed to list atoms: ...". An atom that the model stages leave out (see
// withheld_atoms) is marked with why: after its line in the table, as "withheld" in the listing.
// Only the atoms' own rows are read, not what is stored under them.
void roster(std::optional<std::int64_t> project_id, const std::optional<std::string>& provider,
            const std::optional<std::string>& detector, const std::optional<std::string>& file,
            const std::string& format = "table", std::optional<std::int64_t> limit = std::nullopt,
            const std::string& sort = "file");

// Prints the entries (atom dict forms with "project_name" and "project_id") as the atoms table
// and a summary; `show_project` adds the project column and the projects row. Errors pass to
// the caller.
void display_atoms_table(const std::vector<Json>& atoms, bool show_project = false);

CommandDefinition roster_command();

}  // namespace ravik::commands
