#pragma once
// The target given to `init`, turned into the folder of a repository on the local disk: a
// repository URL is cloned afresh into a folder of its own in "ravik_repos" under the working
// directory, named after the repository and a digest of its whole URL; anything else must name
// an existing local folder.

#include <string>
#include <string_view>

namespace ravik::commands {

// A target beginning with "http://", "https://" or "git@" names a remote repository; every
// other text is a local path.
bool is_url_target(std::string_view target);

// The user information of a "scheme://user:secret@host/..." target ("user:secret"), which no
// log line or message may show; empty when the target has none.
std::string url_credentials(std::string_view target);
// `text` with every "<credentials>@" (when `credentials` is not empty) shown as "***@".
std::string hide_credentials(std::string_view text, std::string_view credentials);
// The target as log lines and messages may show it.
std::string redact_credentials(std::string_view target);

// The part of `target` after its last "/", with every ".git" in it removed.
std::string repository_name(std::string_view target);

// The absolute path that clone_if_needed gives for `target`, known before any clone is made.
// For a URL: "ravik_repos/<repository name>-<digest>" (the name before a final "/.git" for a URL
// that ends so, cut short when long; see clone_folders::kLongestName), the same for the URL with or without
// credentials, a trailing "/" or ".git"; or, when it holds a clone of the same URL that init
// recorded, the "ravik_repos/<repository name>" folder that clones went to before.
std::string repository_path_of(const std::string& target);

// The absolute path of the repository folder. A URL target is cloned with git into a clone in
// progress beside the folder of repository_path_of (clone_folders::CloneInProgress), which
// replaces an earlier clone of the same repository that init made there only once it is
// complete, and is recorded as one (see clone_folders). Clones in progress of that folder whose
// run is gone are removed first. A local target must be an existing folder; its absolute path
// is returned as written (links not resolved).
// Raises CommandError for a failed clone (with git's last line, the URL escaped in it), a clone
// root that is a link, anything standing where the clone in progress goes, a folder in the
// clone's place that init did not clone or that holds another repository, a missing local path
// and a local path that is no folder; other errors (git cannot be started, the clone root
// cannot be made) pass unchanged.
std::string clone_if_needed(const std::string& target);

}  // namespace ravik::commands
