#pragma once
// Reads an atom's source file from the repository of its project, and finds that project.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "ravik/atom.h"

namespace ravik {

// The whole text of the atom's source file (strict UTF-8, newlines translated to "\n").
// A relative `file_path` is taken below `project_repo_path` and must stay inside it once links
// are resolved; an absolute one is read as it stands. Only regular files are read.
// Raises InvalidValueError, FileNotFoundError, and the read errors of text::read_text_file.
// Within an open SourceTextCache a file is read once; a read that failed is tried again.
std::string read_atom_file_content(const Atom& atom, const std::string& project_repo_path);

// The source text of the file at `full_path` (read_source_text), from the open SourceTextCache
// when it holds the file, and kept there once read. Raises what read_source_text raises.
std::string read_source_through_cache(const std::string& full_path);

// While alive, read_atom_file_content and read_source_through_cache hand out the text it read first for a path again, so a
// run over the atoms of a project reads and decodes each file once, not once per atom. It keeps
// at most `byte_budget` bytes of text, forgetting the files read longest ago. Files changed
// meanwhile are not read again: open one for a single run only. For the calling thread; a
// nested cache takes over until it closes.
class SourceTextCache {
 public:
  explicit SourceTextCache(std::size_t byte_budget = 64 << 20);
  ~SourceTextCache();
  SourceTextCache(const SourceTextCache&) = delete;
  SourceTextCache& operator=(const SourceTextCache&) = delete;

  const std::string* find(const std::string& path) const;
  const std::string& keep(const std::string& path, std::string text);

 private:
  std::size_t byte_budget_;
  std::size_t bytes_ = 0;
  std::map<std::string, std::string> texts_;
  std::deque<std::string> order_;  // the paths, read longest ago first
  SourceTextCache* previous_;
};

// The "repo_path" of the newest project (by "timestamp") whose document lists the atom;
// nullopt when no project does, or when that project's document has no repository path.
// A database error of the store passes to the caller.
std::optional<std::string> find_atom_project_repo_path(const std::string& atom_id);

}  // namespace ravik
