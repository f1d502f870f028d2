#pragma once
// Reads an atom's source file from the repository of its project, and finds that project.

#include <optional>
#include <string>

#include "ravik/atom.h"

namespace ravik {

// The whole text of the atom's source file (strict UTF-8, newlines translated to "\n").
// A relative `file_path` is taken below `project_repo_path` and must stay inside it once links
// are resolved; an absolute one is read as it stands. Only regular files are read.
// Raises InvalidValueError, FileNotFoundError, and the read errors of text::read_text_file.
std::string read_atom_file_content(const Atom& atom, const std::string& project_repo_path);

// The "repo_path" of the newest project (by "timestamp") whose document lists the atom;
// nullopt when no project does, or when that project's document has no repository path.
// A database error of the store passes to the caller.
std::optional<std::string> find_atom_project_repo_path(const std::string& atom_id);

}  // namespace ravik
