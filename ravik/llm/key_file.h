#pragma once
// The key file on disk: a YAML map from provider name to a map from model identifier (or
// "default") to key text. Replacing it never exposes a half-written file, never loses keys that
// another run saved meanwhile, and never touches a file it cannot read as a key file.

#include <functional>
#include <string>

#include "ravik/base/json_text.h"

namespace ravik::llm::key_file {

// The key map held by the file; an empty map for a file without content. The file is read as a
// settings file and not through a symbolic link. Raises FileNotFoundError when there is no
// file, and another Error when it cannot be read or does not hold a map of maps of texts. Error
// texts never quote the file's content.
Json read_key_map(const std::string& path);

// Replaces the file with `update(current)`, `current` being the map in the file now (empty
// when there is none). Runs under an exclusive lock on "<path>.lock"; creates the file's folder
// with mode 0700 when missing; writes a new file of mode 0600 in the same folder and renames it
// over the old one. Only a key file this function wrote is replaced, one that holds exactly its
// layout (an empty map included): anything else at the path (an empty or comment-only file,
// YAML in another layout, another file, a link, a folder) fails the save with
// InvalidValueError "'<path>' is not a key file, so it was left as it is (<why>)", before any
// folder, lock or file is made beside it.
// Neither the file nor the lock is ever written through a link. Temporary files that killed
// saves left beside the file are removed first. Returns the map written; raises on failure,
// leaving the old file as it was.
Json replace_key_map(const std::string& path, const std::function<Json(Json current)>& update);

}  // namespace ravik::llm::key_file
