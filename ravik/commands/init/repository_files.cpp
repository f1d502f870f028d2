#include "ravik/commands/init/repository_files.h"

#include "ravik/atom_detectors/repository_sources.h"
#include "ravik/base/paths.h"

namespace ravik::commands {

std::string read_repository_file(const std::string& path, const std::string& repo_root) {
  // A root that cannot be resolved holds no readable file either: the read fails on its own.
  return atom_detectors::read_source_text(path, paths::realpath_or_empty(repo_root));
}

}  // namespace ravik::commands
