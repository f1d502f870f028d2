#include "ravik/commands/init/target.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/base/text.h"
#include "ravik/base/work_folder_lock.h"
#include "ravik/clone_folders.h"
#include "tests/commands/init/fixture.h"
#include "tests/llm/fake_model_server.h"

namespace ravik::commands {
namespace {

namespace fs = std::filesystem;
using init_testing::GitHttpServer;
using init_testing::InitTest;
using init_testing::output_of;

// An environment variable set while alive; child processes inherit it.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedVariable() { unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

class CloneIfNeededTest : public InitTest {
 protected:
  // The command error `target` ends in; fails the test when there is none.
  std::string refusal(const std::string& target) {
    try {
      clone_if_needed(target);
    } catch (const CommandError& error) {
      return error.what();
    }
    ADD_FAILURE() << "no command error for " << target;
    return "";
  }

  bool anything_logged_contains(const std::string& needle) const {
    for (const std::string& line : logged()) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  std::string clone_root() const { return workdir_path() + "/ravik_repos"; }

  // Where this process clones `url` while git runs.
  std::string in_progress_path(const std::string& url) const {
    return repository_path_of(url) + ".cloning-" + std::to_string(::getpid());
  }
};

std::size_t entry_count(const std::string& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(InitTargetNamesTest, UrlTargetsAndTheFolderTheyAreClonedInto) {
  struct Case {
    std::string target;
    bool is_url;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"https://host/team/tool.git", true, "tool"},
      {"http://host/team/tool", true, "tool"},
      {"git@host:team/demo.gitkit.git", true, "demokit"},
      {"git@host:tool.git", true, "git@host:tool"},
      {"https://host/team/tool.GIT", true, "tool.GIT"},
      {"ssh://host/team/tool.git", false, "tool"},
      {"HTTPS://host/team/tool.git", false, "tool"},
      {"file:///srv/tool.git", false, "tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(is_url_target(c.target), c.is_url);
    EXPECT_EQ(repository_name(c.target), c.name);
  }
}

TEST(InitTargetNamesTest, CredentialsOfAUrlAreMasked) {
  struct Case {
    std::string target;
    std::string credentials;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"https://user:secret@host/team/tool.git", "user:secret", "https://***@host/team/tool.git"},
      {"https://token@host/tool.git", "token", "https://***@host/tool.git"},
      {"https://user:p@ss@host", "user:p@ss", "https://***@host"},
      {"https://host/team/tool.git", "", "https://host/team/tool.git"},
      {"https://host/docs@2/tool.git", "", "https://host/docs@2/tool.git"},
      {"git@host:team/tool.git", "", "git@host:team/tool.git"},
      {"ssh://me:pw@host/tool.git", "me:pw", "ssh://***@host/tool.git"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(url_credentials(c.target), c.credentials);
    EXPECT_EQ(redact_credentials(c.target), c.shown);
  }
  // Only the credentials themselves go, not the same letters elsewhere.
  EXPECT_EQ(hide_credentials("fatal: unable to access 'https://a@host/tool.git/'", "a"),
            "fatal: unable to access 'https://***@host/tool.git/'");
}

TEST_F(CloneIfNeededTest, LocalFoldersComeBackAsTheirAbsolutePath) {
  fs::create_directories(workdir_path() + "/proj");
  fs::create_directory_symlink(workdir_path() + "/proj", workdir_path() + "/link");
  struct Case {
    std::string target;
    std::string path;
  };
  const std::vector<Case> cases = {
      {".", workdir_path()},
      {"sub/../proj/", workdir_path() + "/proj"},
      {workdir_path() + "//proj/.", workdir_path() + "/proj"},
      // A link is accepted as it is written, not resolved.
      {"link", workdir_path() + "/link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    capture_.clear();
    EXPECT_EQ(output_of([&] { EXPECT_EQ(clone_if_needed(c.target), c.path); }), "");
    EXPECT_EQ(logged(), (std::vector<std::string>{"INFO Processing target: " + c.target,
                                                  "INFO Target is a local path, validating: " + c.target,
                                                  "INFO Using local repository at: " + c.path}));
  }
  EXPECT_FALSE(paths::exists(clone_root()));
}

TEST_F(CloneIfNeededTest, LocalTargetsThatAreNoFolderAreRefused) {
  const std::string file = workdir_path() + "/notes.txt";
  text::write_text_file(file, "not a folder");
  fs::create_symlink(workdir_path() + "/gone", workdir_path() + "/dangling");
  struct Case {
    std::string target;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing/dir", "Local path does not exist: " + workdir_path() + "/missing/dir"},
      {"ssh://host/team/tool.git", "Local path does not exist: " + workdir_path() + "/ssh:/host/team/tool.git"},
      {"dangling", "Local path does not exist: " + workdir_path() + "/dangling"},
      {"notes.txt", "Path is not a directory: " + file},
      {"ssh://me:pw@host/tool.git", "Local path does not exist: " + workdir_path() + "/ssh:/***@host/tool.git"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    capture_.clear();
    EXPECT_EQ(refusal(c.target), c.message);
    EXPECT_EQ(logged().back(), "ERROR " + c.message);
    EXPECT_FALSE(anything_logged_contains(":pw@"));
  }
}

TEST_F(CloneIfNeededTest, EveryRepositoryUrlNamesAFolderOfItsOwnDirectlyInTheCloneRoot) {
  // Each group names one repository; no two groups share a folder.
  const std::vector<std::vector<std::string>> repositories = {
      {"https://host/alice/tool.git", "https://host/alice/tool", "https://host/alice/tool/",
       "https://host/alice/tool.git/", "https://user:secret@host/alice/tool.git",
       "https://token@host/alice/tool"},
      {"https://host/bob/tool.git"},
      {"https://host/tool.git"},
      {"https://mirror.host/alice/tool.git"},
      {"http://host/alice/tool.git"},
      {"git@host:alice/tool.git", "git@host:alice/tool"},
  };
  std::vector<std::string> folders;
  for (const std::vector<std::string>& urls : repositories) {
    const std::string folder = repository_path_of(urls.front());
    for (const std::string& url : urls) {
      SCOPED_TRACE(url);
      EXPECT_EQ(repository_path_of(url), folder);
    }
    EXPECT_EQ(paths::dirname(folder), clone_root());
    EXPECT_TRUE(paths::basename(folder).starts_with(repository_name(urls.back()) + "-")) << folder;
    EXPECT_EQ(folder.find("secret"), std::string::npos);
    EXPECT_EQ(std::count(folders.begin(), folders.end(), folder), 0) << folder;
    folders.push_back(folder);
  }
  // URLs whose last part names no folder still get one of their own, never the root itself.
  for (const std::string url :
       {"https://host/team/..", "https://host/team/.", "https://host/team/.git", "https://host/",
        "https://user:secret@host"}) {
    SCOPED_TRACE(url);
    const std::string folder = repository_path_of(url);
    EXPECT_EQ(paths::dirname(folder), clone_root());
    EXPECT_EQ(paths::normpath(folder), folder);
    EXPECT_EQ(folder.find("secret"), std::string::npos);
  }
  EXPECT_FALSE(paths::exists(clone_root())) << "naming the folder makes nothing";
}

TEST_F(CloneIfNeededTest, ClonesAUrlIntoItsFolderAndRecordsIt) {
  GitHttpServer server;
  const std::string url = server.add_repository("tool", {{"README.md", "# Tool\n"}, {"tool.py", "print(1)\n"}});
  const std::string clone = repository_path_of(url);

  std::string path;
  EXPECT_EQ(output_of([&] { path = clone_if_needed(url); }), "Cloning tool\n");

  EXPECT_EQ(path, clone);
  EXPECT_EQ(text::read_text_file(clone + "/README.md"), "# Tool\n");
  EXPECT_TRUE(clone_folders::is_recorded_clone(clone));
  EXPECT_EQ(logged(), (std::vector<std::string>{"INFO Processing target: " + url,
                                                "INFO Target is a URL, cloning repository: " + url,
                                                "INFO Cloning " + url + " to " + clone}));
}

TEST_F(CloneIfNeededTest, CredentialsInTheUrlReachNeitherTheFolderNorTheLog) {
  GitHttpServer server;
  const std::string url = server.add_repository("team/tool", {{"tool.py", "print(1)\n"}});
  const std::string with_credentials = "http://user:secret@" + url.substr(7);

  const std::string path = clone_if_needed(with_credentials);

  EXPECT_EQ(path, repository_path_of(url));
  EXPECT_TRUE(paths::exists(path + "/tool.py"));
  EXPECT_EQ(path.find("secret"), std::string::npos);
  EXPECT_FALSE(anything_logged_contains("secret"));
  // The same repository without them is the same folder, cloned afresh.
  capture_.clear();
  EXPECT_EQ(clone_if_needed(url), path);
  EXPECT_TRUE(logged_line("INFO Repository already exists at " + path + ", removing"));
}

TEST_F(CloneIfNeededTest, EveryRunClonesAfreshOverItsEarlierClone) {
  GitHttpServer server;
  const std::string url = server.add_repository("tool", {{"tool.py", "print(1)\n"}});
  const std::string first = clone_if_needed(url);
  text::write_text_file(first + "/local-change.txt", "edited by hand");
  capture_.clear();

  EXPECT_EQ(clone_if_needed(url), first);

  EXPECT_FALSE(paths::exists(first + "/local-change.txt"));
  EXPECT_TRUE(paths::exists(first + "/tool.py"));
  EXPECT_TRUE(clone_folders::is_recorded_clone(first));
  EXPECT_TRUE(logged_line("INFO Repository already exists at " + first + ", removing"));
}

TEST_F(CloneIfNeededTest, AFailedCloneLeavesTheEarlierCloneInPlace) {
  std::optional<GitHttpServer> server(std::in_place);
  const std::string url = server->add_repository("tool", {{"tool.py", "print(1)\n"}});
  const std::string clone = clone_if_needed(url);
  server.reset();

  EXPECT_TRUE(refusal(url).starts_with("Failed to clone repository: ")) << "the server is gone";

  EXPECT_EQ(text::read_text_file(clone + "/tool.py"), "print(1)\n");
  EXPECT_TRUE(clone_folders::is_recorded_clone(clone));
  EXPECT_EQ(std::distance(fs::directory_iterator(clone_root()), fs::directory_iterator()), 1);
}

TEST_F(CloneIfNeededTest, WhatInitDidNotCloneIsNeverReplaced) {
  GitHttpServer server;
  const std::string url = server.add_repository("tool", {{"tool.py", "print(1)\n"}});
  const std::string other = server.add_repository("other", {{"other.py", "print(2)\n"}});
  testing_support::ScratchDir elsewhere;
  const std::string kept = elsewhere.write("precious.txt", "mine");

  struct Case {
    std::string name;
    std::function<void(const std::string&)> arrange;  // makes something at the clone folder
  };
  const std::vector<Case> cases = {
      {"a folder of the user", [](const std::string& at) { fs::create_directories(at + "/.git"); }},
      {"a link to a folder",
       [&](const std::string& at) { fs::create_directory_symlink(elsewhere.path(), at); }},
      {"a file", [](const std::string& at) { text::write_text_file(at, "a file"); }},
      {"a clone of another repository",
       [&](const std::string& at) {
         init_testing::git({"clone", "-q", other, at}, workdir_path());
         clone_folders::record_clone(at);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clone = repository_path_of(url);
    fs::remove_all(clone_root());
    fs::create_directories(clone_root());
    c.arrange(clone);

    const std::string message = refusal(url);
    EXPECT_NE(message.find("Cannot clone into " + clone), std::string::npos) << message;
    EXPECT_TRUE(fs::exists(fs::symlink_status(clone)));
    EXPECT_EQ(text::read_text_file(kept), "mine");
  }
}

TEST_F(CloneIfNeededTest,
       AFailedCloneCarriesGitsLastErrorLineAndLogsTheWholeOutputWithoutCredentials) {
  const std::string url =
      "http://user:secret@" + ravik::testing::unreachable_url().substr(7) + "/team/tool.git";

  std::string message;
  const std::string printed = output_of([&] { message = refusal(url); });

  EXPECT_EQ(printed, "Cloning tool\n");  // nothing of git's own output
  ASSERT_TRUE(message.starts_with("Failed to clone repository: fatal: unable to access"))
      << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  const std::string logged_output = logged().back();
  EXPECT_TRUE(logged_output.starts_with("ERROR Failed to clone repository: Cloning into "))
      << logged_output;
  EXPECT_TRUE(logged_output.ends_with(
      message.substr(std::string("Failed to clone repository: ").size()) + "\\n"))
      << logged_output;
  EXPECT_EQ(logged_output.find('\n'), std::string::npos) << "one line in the log";
  EXPECT_FALSE(anything_logged_contains("secret"));
  EXPECT_TRUE(anything_logged_contains("http://***@127.0.0.1:"));
  // The clone root stays, without a clone in it.
  EXPECT_TRUE(paths::is_directory(clone_root()));
  EXPECT_FALSE(paths::exists(clone_root() + "/tool"));
}

TEST_F(CloneIfNeededTest,
       AnEarlierClonesFolderNamedAfterTheRepositoryAloneIsKeptWhileItHoldsTheUrl) {
  GitHttpServer server;
  const std::string alice = server.add_repository("alice/tool", {{"alice.py", "print(1)\n"}});
  const std::string bob = server.add_repository("bob/tool", {{"bob.py", "print(2)\n"}});
  const std::string earlier = clone_root() + "/tool";
  const std::string with_credentials = "http://user:secret@" + alice.substr(7);
  struct Case {
    std::string name;
    std::string cloned;  // what the earlier folder holds
    bool recorded;       // whether init made it
    std::string target;
    bool kept_as_folder;
  };
  const std::vector<Case> cases = {
      {"the same URL", alice, true, alice, true},
      {"the URL without .git", alice, true, alice.substr(0, alice.size() - 4), true},
      {"the URL with a trailing /", alice, true, alice + "/", true},
      {"the URL with credentials", alice, true, with_credentials, true},
      {"another owner's repository", bob, true, alice, false},
      {"a clone that init did not make", alice, false, alice, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(clone_root());
    fs::create_directories(clone_root());
    init_testing::git({"clone", "-q", c.cloned, earlier}, workdir_path());
    if (c.recorded) clone_folders::record_clone(earlier);
    text::write_text_file(earlier + "/local-change.txt", "edited by hand");

    const std::string path = clone_if_needed(c.target);

    if (c.kept_as_folder) {
      EXPECT_EQ(path, earlier);
      EXPECT_FALSE(paths::exists(earlier + "/local-change.txt")) << "cloned afresh";
      EXPECT_EQ(std::distance(fs::directory_iterator(clone_root()), fs::directory_iterator()), 1);
    } else {
      EXPECT_EQ(path, repository_path_of(alice));
      EXPECT_NE(path, earlier);
      EXPECT_EQ(text::read_text_file(earlier + "/local-change.txt"), "edited by hand");
    }
    EXPECT_TRUE(paths::exists(path + "/alice.py"));
  }
}

TEST_F(CloneIfNeededTest, GitRunsNoTransportThatStartsACommand) {
  // A git configuration that allows a command-running transport and rewrites the URL into it.
  const std::string marker = workdir_path() + "/ran";
  const ScopedVariable count("GIT_CONFIG_COUNT", "2");
  const ScopedVariable rewrite("GIT_CONFIG_KEY_0", "url.ext::sh -c touch% " + marker + ".insteadOf");
  const ScopedVariable rewritten("GIT_CONFIG_VALUE_0", "https://rewritten.invalid/");
  const ScopedVariable allow("GIT_CONFIG_KEY_1", "protocol.ext.allow");
  const ScopedVariable always("GIT_CONFIG_VALUE_1", "always");

  const std::string message = refusal("https://rewritten.invalid/tool.git");

  EXPECT_NE(message.find("transport 'ext' not allowed"), std::string::npos) << message;
  EXPECT_FALSE(paths::exists(marker + "tool.git"));
}

TEST_F(CloneIfNeededTest, FolderNamesAreReadableAndLeaveRoomForTheCloneInProgress) {
  // The longest name part: a clone in progress, "<name>-<8 hex>.cloning-<pid>", fits in 255 bytes.
  const std::size_t longest = clone_folders::kLongestName - 9;
  struct Case {
    std::string last_parts;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"owner/repo/.git", "repo"},
      {"owner/repo/.git/", "repo"},
      {"owner/" + std::string(240, 'n') + ".git", std::string(longest, 'n')},
      // Cut at the end of a character, never inside one.
      {"owner/" + std::string(longest - 1, 'n') + "\xC3\xA9", std::string(longest - 1, 'n')},
  };
  for (const Case& c : cases) {
    const std::string url = "https://host/" + c.last_parts;
    SCOPED_TRACE(url);
    const std::string folder = paths::basename(repository_path_of(url));
    ASSERT_EQ(folder.size(), c.name.size() + 9);
    EXPECT_EQ(folder.substr(0, c.name.size() + 1), c.name + "-");
    EXPECT_LE((folder + ".cloning-4294967295").size(), 255u);
  }
}

TEST_F(CloneIfNeededTest, ARepositoryWithANameOfTwoHundredAndFortyCharactersIsCloned) {
  GitHttpServer server;
  const std::string name(240, 'n');
  const std::string url = server.add_repository(name, {{"tool.py", "print(1)\n"}});

  const std::string clone = clone_if_needed(url);

  EXPECT_EQ(text::read_text_file(clone + "/tool.py"), "print(1)\n");
  EXPECT_TRUE(clone_folders::is_recorded_clone(clone));
}

// Each way of sending a clone outside the clone root is refused before git runs: nothing
// outside is written, the earlier clone stays the project's folder, the entry stays as it was.
TEST_F(CloneIfNeededTest, NoCloneLandsOutsideTheCloneRoot) {
  GitHttpServer server;
  const std::string url = server.add_repository("tool", {{"tool.py", "print(1)\n"}});
  struct Case {
    std::string name;
    bool root_is_link;
    // Puts something where the clone in progress goes; `outside` is an empty folder elsewhere.
    std::function<void(const std::string& at, const std::string& outside)> arrange;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a link at the clone in progress's name", false,
       [](const std::string& at, const std::string& outside) { fs::create_directory_symlink(outside, at); },
       "something else is there"},
      {"a file at that name", false, [](const std::string& at, const std::string&) { text::write_text_file(at, "x"); },
       "something else is there"},
      {"a link to nowhere at that name", false,
       [](const std::string& at, const std::string& outside) { fs::create_directory_symlink(outside + "/gone", at); },
       "something else is there"},
      {"ravik_repos a link to a folder", true, {}, "it is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(clone_root());
    testing_support::ScratchDir outside;
    std::string earlier;
    if (c.root_is_link) {
      fs::create_directory_symlink(outside.path(), clone_root());
    } else {
      earlier = clone_if_needed(url);
      c.arrange(in_progress_path(url), outside.path());
    }

    const std::string message = refusal(url);

    EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
    EXPECT_EQ(entry_count(outside.path()), 0u) << "nothing written outside";
    if (c.root_is_link) {
      EXPECT_TRUE(fs::is_symlink(clone_root()));
    } else {
      EXPECT_EQ(text::read_text_file(earlier + "/tool.py"), "print(1)\n");
      EXPECT_TRUE(clone_folders::is_recorded_clone(earlier));
      EXPECT_TRUE(fs::exists(fs::symlink_status(in_progress_path(url))));
    }
  }
}

TEST_F(CloneIfNeededTest, ClonesInProgressOfRunsThatAreGoneAreRemovedAndLiveOnesKept) {
  GitHttpServer server;
  const std::string url = server.add_repository("tool", {{"tool.py", "print(1)\n"}});
  const std::string clone = repository_path_of(url);
  fs::create_directories(clone_root());
  testing_support::ScratchDir outside;
  const std::string kept_outside = outside.write("precious.txt", "mine");
  const std::string abandoned = clone + ".cloning-4000001";
  fs::create_directories(abandoned);
  text::write_text_file(abandoned + "/half-cloned.py", "print(");  // as a killed run leaves it
  fs::create_directory_symlink(outside.path(), abandoned + "/link");
  const std::string live = clone + ".cloning-4000002";
  const WorkFolderLock live_owner = WorkFolderLock::create(live, 0700);
  const std::string linked = clone + ".cloning-4000003";
  fs::create_directory_symlink(outside.path(), linked);
  const std::string another_repository = clone_root() + "/other-0badcafe.cloning-4000004";
  fs::create_directories(another_repository);

  clone_if_needed(url);

  EXPECT_FALSE(fs::exists(fs::symlink_status(abandoned)));
  EXPECT_TRUE(logged_line("INFO Removed the clone in progress of a run that is gone: " + abandoned));
  EXPECT_TRUE(fs::is_directory(live));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::is_directory(another_repository));
  EXPECT_EQ(text::read_text_file(kept_outside), "mine");
  EXPECT_TRUE(fs::exists(clone + "/tool.py"));
}

TEST_F(CloneIfNeededTest, AUrlWithALineBreakFailsWithGitsWholeLineTheBreakEscaped) {
  const std::string url = ravik::testing::unreachable_url() + "/team/a\nb.git";

  const std::string message = refusal(url);

  EXPECT_TRUE(message.starts_with("Failed to clone repository: fatal: ")) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  EXPECT_NE(message.find("/team/a\\nb.git"), std::string::npos) << message;
  EXPECT_EQ(entry_count(clone_root()), 0u) << "the clone in progress is gone";
}

}  // namespace
}  // namespace ravik::commands
