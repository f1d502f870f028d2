/*
 * Checks how a CredentialVault loads, looks up and saves a key file, mostly against real files in
 * a scratch folder. Constructing a vault loads the file; set_key and set_default_key change the
 * keys in memory and save at once, returning false when the save fails. What a test puts on disk
 * therefore has to be there before the vault is constructed. After a save the tests look at the
 * file's content and mode, at its neighbours in the folder and at the captured log, because a
 * failed save must leave the disk alone and no message may show a key.
 */
#include "ravik/llm/credential_vault.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "ravik/llm/yaml_document.h"
#include "ravik/log.h"
#include "tests/atom_detectors/fifo_guard.h"
#include "tests/llm/scratch_log.h"
#include "tests/support/scratch_dir.h"

namespace ravik::llm {
namespace {

using ravik::testing_support::ScratchDir;

// Key text that tests plant in files and in set_key calls, then search for in log records and
// terminal output, where it must not turn up.
constexpr const char* kSentinel = "sk-SENTINEL-7f3a";

// Binary mode keeps every byte, so "unchanged" can be tested by comparing strings. A file that
// cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Permission bits only: the mask turns 0100600 into 0600. A failed stat gives 0, which matches
// none of the modes expected here. A link is followed to its target.
unsigned mode_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// Parses the file without going through a vault, so a test compares what is on disk and not what a
// vault remembers.
Json file_map(const std::string& path) { return yaml::load(read_file(path), yaml::Scalars::Text); }

// Directory iteration has no set order, hence the sort. Dot files are listed too, which is how
// leftover temporary files show up; the contents of subfolders are not.
std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Known prefixes are case-sensitive and count only at the start: "gpt-4" is openai, but "GPT-4"
// and "tinyllama" match none. Without a match the provider is the text before the first dash, in
// lower case: "GPT-4" gives "gpt", "qwen/qwen2.5-coder-32b-instruct" gives "qwen/qwen2.5", and
// "phi3:mini", having no dash, stays whole. "-leading" has nothing before its dash and gives an
// empty provider.
TEST(ProviderFromModel, FirstMatchingPrefixDecides) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gpt-4", "openai"},
      {"gpt-3.5-turbo", "openai"},
      {"text-embedding-ada-002", "openai"},
      {"gpt", "gpt"},
      {"GPT-4", "gpt"},
      {"claude-3-5-sonnet", "anthropic"},
      {"claude", "anthropic"},
      {"llama3:8b", "llama"},
      {"tinyllama", "tinyllama"},
      {"gemini-1.5-pro", "google"},
      {"Gemini-Pro", "gemini"},
      {"phi3:mini", "phi3:mini"},
      {"qwen/qwen2.5-coder-32b-instruct", "qwen/qwen2.5"},
      {"Mistral-Large", "mistral"},
      {"ÄBC-x", "äbc"},
      {"", ""},
      {"-leading", ""},
  };
  for (const auto& [model_id, provider] : cases) {
    EXPECT_EQ(CredentialVault::provider_from_model(model_id), provider) << model_id;
  }
}

// The key file's folder does not exist until a test writes into it, so a test can also start with
// neither file nor folder.
class CredentialVaultTest : public ::testing::Test {
 protected:
  std::string key_file() const { return scratch / "workspace/ravik.keys"; }
  void write_key_file(const std::string& content) const { scratch.write("workspace/ravik.keys", content); }
  // Looks at the exception text as well as the message, since a parser's or writer's error could
  // quote the content it failed on.
  bool sentinel_logged() const {
    for (const auto& record : capture.records()) {
      if (record.message.find(kSentinel) != std::string::npos) return true;
      if (record.exception.find(kSentinel) != std::string::npos) return true;
    }
    return false;
  }

  ravik::testing::ScratchLog log_folder;
  ScratchDir scratch;
  log::CaptureSink capture;
};

TEST_F(CredentialVaultTest, LookUpPrefersTheModelsOwnKeyThenTheProviderDefault) {
  // Unquoted YAML typed by hand is good enough for loading; only replacing a file demands the
  // layout that a save writes.
  write_key_file(R"(
openai:
  gpt-4o: model-key
  default: openai-default
mistral:
  mistral-small: ""
  default: mistral-default
Llama:
  default: never-derived
gpt:
  GPT-4: shouting-key
)");
  const CredentialVault vault(key_file());
  // An empty key is still a key: "mistral-small" gives "" and does not fall back to
  // mistral-default. Section names must match the derived provider exactly, so "llama3" looks for
  // "llama" and misses "Llama". "GPT-4" goes to the "gpt" section and finds its own key there,
  // while "GPT-4o" finds neither its own key nor a default.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"gpt-4o", "model-key"},
      {"gpt-4", "openai-default"},
      {"mistral-small", ""},
      {"mistral-large", "mistral-default"},
      {"llama3", std::nullopt},
      {"claude-3", std::nullopt},
      {"GPT-4", "shouting-key"},
      {"GPT-4o", std::nullopt},
  };
  for (const auto& [model_id, key] : cases) EXPECT_EQ(vault.get_key(model_id), key) << model_id;
  EXPECT_TRUE(capture.contains("Loaded keys from " + key_file()));
}

TEST_F(CredentialVaultTest, MissingFileIsCreatedWithItsFolderOnTheFirstSave) {
  CredentialVault vault(key_file());
  EXPECT_TRUE(capture.contains("Keys file " + key_file() + " does not exist yet"));
  // Loading must create nothing; the folder appears only with the first save.
  EXPECT_FALSE(std::filesystem::exists(scratch / "workspace"));
  EXPECT_EQ(vault.get_key("gpt-4o"), std::nullopt);

  EXPECT_TRUE(vault.set_key("gpt-4o", kSentinel));
  // A usual umask of 022 alone would leave 0755 and 0644, so these modes have to be asked for by
  // the save.
  EXPECT_EQ(mode_of(scratch / "workspace"), 0700u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(file_map(key_file()), Json::parse(R"({"openai": {"gpt-4o": "sk-SENTINEL-7f3a"}})"));
  EXPECT_TRUE(capture.contains("Saved keys to " + key_file()));
  EXPECT_FALSE(sentinel_logged());
}

TEST_F(CredentialVaultTest, OnlyAKeyFileRavikWroteIsReplaced) {
  // Every one reads as keys (or as none), but only the layout a save writes is ravik's own: an
  // empty file or someone's YAML that a KEYS_FILE names keeps its comments, quoting and mode.
  const std::vector<std::pair<std::string, Json>> not_ravik_written = {
      {"", Json::object()},
      {"# nothing yet\n", Json::object()},
      {"# my server\nserver:\n  host: 'example.org'\n", {{"server", {{"host", "example.org"}}}}},
      {"openai:\n  default: typed-by-hand\n", {{"openai", {{"default", "typed-by-hand"}}}}},
      {"\"openai\":\n  \"default\": \"k\"  # mine\n", {{"openai", {{"default", "k"}}}}},
  };
  for (const auto& [content, keys] : not_ravik_written) {
    SCOPED_TRACE(content);
    ScratchDir folder;
    // The mode set next, 0644, differs from the 0600 of a saved file, so a rewrite would show in
    // the mode even if the content came out the same.
    const std::string path = folder.write("conf.yaml", content);
    ::chmod(path.c_str(), 0644);
    CredentialVault vault(path);
    EXPECT_EQ(vault.keys(), keys);
    EXPECT_FALSE(vault.set_default_key("anthropic", "k"));
    EXPECT_EQ(vault.save_failure(),
              "'" + path +
                  "' is not a key file, so it was left as it is (not in the layout ravik "
                  "writes; ravik replaces only key files it wrote)");
    EXPECT_EQ(read_file(path), content);
    EXPECT_EQ(mode_of(path), 0644u);
    // A save leaves its lock file in the folder, so a missing lock shows that the layout was
    // judged before any lock was made.
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"conf.yaml"})
        << "no lock beside it";
  }

  // What a save wrote, an empty map included, is replaced by the next save.
  for (const std::string content : {"{}\n", "\"openai\":\n  \"default\": \"k\"\n"}) {
    SCOPED_TRACE(content);
    ScratchDir folder;
    const std::string path = folder.write("ravik.keys", content);
    CredentialVault vault(path);
    // The provider name is stored as given, capital included, unlike the lower-case names that
    // provider_from_model derives.
    EXPECT_TRUE(vault.set_default_key("Anthropic", "k"));
    EXPECT_EQ(file_map(path)["Anthropic"], Json::parse(R"({"default": "k"})"));
  }
}

TEST_F(CredentialVaultTest, SavedFileIsOwnerOnlyAndReadsBackAsTheSameTexts) {
  // Already in the quoted layout of a save, otherwise the set_key calls below would be refused.
  // Its wider mode must not carry over to the new file.
  write_key_file("\"openai\":\n  \"default\": \"old\"\n");
  ::chmod(key_file().c_str(), 0644);
  CredentialVault vault(key_file());
  // As plain YAML, yes, ~ and 0012 could read as a boolean, a null and a number, and "a: b # c"
  // would be split or cut at the comment. In {"yes", "on"} the model id is such a word too, and
  // having no dash it is also its own provider, so the quoting has to cover names at both levels.
  const std::vector<std::pair<std::string, std::string>> awkward = {
      {"gpt-yes", "yes"}, {"gpt-null", "~"}, {"gpt-number", "0012"}, {"gpt-colon", "a: b # c"},
      {"gpt-quotes", "'\"\\"}, {"yes", "on"}, {"gpt-blank", ""}, {"gpt-unicode", "ключ"},
  };
  for (const auto& [model_id, key] : awkward) EXPECT_TRUE(vault.set_key(model_id, key));
  // Saving again with nothing changed must succeed too, and accept the file that the previous save
  // wrote.
  EXPECT_TRUE(vault.save_keys());

  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(file_map(key_file()), vault.keys());
  EXPECT_EQ(CredentialVault(key_file()).keys(), vault.keys());
  for (const auto& [model_id, key] : awkward) EXPECT_EQ(vault.get_key(model_id), key) << model_id;
  // "gpt-4" has no key of its own, so it shows that the default loaded at the start outlived all
  // the saves.
  EXPECT_EQ(vault.get_key("gpt-4"), "old");
}

// Both vaults load before the file exists, so neither has seen the other's keys. Each save has to
// merge its own change into what is on disk by then: writing out only its own map, the third save
// would drop claude-3.
TEST_F(CredentialVaultTest, RunsSavingAtOnceKeepEachOthersKeys) {
  CredentialVault first(key_file());
  CredentialVault second(key_file());
  EXPECT_TRUE(first.set_key("gpt-4o", "first-key"));
  EXPECT_TRUE(second.set_key("claude-3", "second-key"));
  EXPECT_TRUE(first.set_default_key("openai", "first-default"));

  EXPECT_EQ(file_map(key_file()), Json::parse(R"({
      "openai": {"gpt-4o": "first-key", "default": "first-default"},
      "anthropic": {"claude-3": "second-key"}})"));
}

TEST_F(CredentialVaultTest, SaveWaitsForTheLockHeldByAnotherRun) {
  CredentialVault vault(key_file());
  // Creates the lock file too; the open below has no O_CREAT and would fail without it.
  ASSERT_TRUE(vault.set_key("gpt-4o", "before"));
  const int lock = ::open((key_file() + ".lock").c_str(), O_RDWR);
  ASSERT_GE(lock, 0);
  // flock belongs to the open file description, so this descriptor blocks the vault's own one even
  // within a single process.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  auto saving = std::async(std::launch::async, [&] { return vault.set_key("gpt-4o", "after"); });
  // A timeout here means the save is still waiting after 300 ms; a save that ignored the lock
  // would normally be done by then.
  EXPECT_EQ(saving.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(file_map(key_file())["openai"]["gpt-4o"], "before");

  ::close(lock);
  // Closing the only descriptor released the lock, so get() now waits for the save to finish and
  // returns its result.
  EXPECT_TRUE(saving.get());
  EXPECT_EQ(file_map(key_file())["openai"]["gpt-4o"], "after");
}

TEST_F(CredentialVaultTest, FailedSaveLeavesThePreviousFileWhole) {
  write_key_file("\"openai\":\n  \"default\": \"kept\"\n");
  CredentialVault vault(key_file());
  const std::string before = read_file(key_file());

  // The bytes 0xff and 0xfe never occur in UTF-8, so this save fails on the content while the
  // folder and the old file are in good order.
  EXPECT_FALSE(vault.set_key("gpt-4o", std::string(kSentinel) + "\xff\xfe"));  // cannot be written as text

  EXPECT_EQ(read_file(key_file()), before);
  // The lock file stays after a save, failed or not; only the temporary file has to go.
  EXPECT_EQ(folder_entries(scratch / "workspace"), (std::vector<std::string>{"ravik.keys", "ravik.keys.lock"}))
      << "no temporary file is left behind";
  EXPECT_TRUE(capture.contains("Error saving keys: "));
  EXPECT_EQ(vault.get_key("gpt-4o"), std::string(kSentinel) + "\xff\xfe") << "the key stays in use for the run";
  EXPECT_FALSE(sentinel_logged());
}

TEST_F(CredentialVaultTest, FolderThatCannotBeMadeFailsTheSave) {
  // A regular file under the folder's name stops even a privileged run, which a folder without
  // write permission would not.
  scratch.write("workspace", "a file where the folder should be");
  CredentialVault vault(key_file());
  EXPECT_FALSE(vault.set_key("gpt-4o", kSentinel));
  EXPECT_TRUE(capture.contains("Error saving keys: "));
  EXPECT_EQ(vault.get_key("gpt-4o"), kSentinel);
  EXPECT_FALSE(sentinel_logged());
}

TEST_F(CredentialVaultTest, AFileThatIsNoKeyFileIsNamedOnTheTerminalAndNeverReplaced) {
  // These fail in different ways: text that is no map, a bracket left open, a list at the top, a
  // provider holding a text instead of a map, a default without a value, and a byte that is not
  // UTF-8.
  const std::vector<std::string> no_key_files = {
      "alias ls='ls -F'\nexport PATH\n",  // what a checkout's KEYS_FILE=../.bashrc finds
      "openai: [unclosed\n  default: sk-SENTINEL-7f3a\n",
      "- sk-SENTINEL-7f3a\n",
      "openai: sk-SENTINEL-7f3a\n",
      "openai:\n  default:\n",
      "openai:\n  default: \xff sk-SENTINEL-7f3a\n",
      // Texts that once made the reader loop for ever.
      ",",
      "!,",
      "-\r,",
  };
  for (const std::string& content : no_key_files) {
    SCOPED_TRACE(content);
    ScratchDir folder;
    const std::string path = folder.write(".bashrc", content);
    ::chmod(path.c_str(), 0644);
    // One capture serves all the cases, so without this an earlier case's error could satisfy the
    // check for this one.
    capture.clear();

    ::testing::internal::CaptureStderr();
    // Loading happens in the constructor, so standard error is captured around just this line.
    CredentialVault vault(path);
    const std::string terminal = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(vault.keys(), Json::object());
    EXPECT_TRUE(capture.contains("Error loading keys: "));
    EXPECT_TRUE(terminal.starts_with("⚠️  Keys file '" + path + "' could not be read: "))
        << terminal;
    // The warning must stay on one line, even when the content or the parser's error spans
    // several.
    EXPECT_EQ(std::count(terminal.begin(), terminal.end(), '\n'), 1) << terminal;

    EXPECT_FALSE(vault.set_key("claude-3", "new-key"));
    EXPECT_TRUE(vault.save_failure().starts_with("'" + path +
                                                 "' is not a key file, so it was left as it is ("))
        << vault.save_failure();
    EXPECT_EQ(read_file(path), content);
    EXPECT_EQ(mode_of(path), 0644u);
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{".bashrc"})
        << "no lock, nothing moved";
    EXPECT_EQ(vault.get_key("claude-3"), "new-key") << "the key stays in use for the run";
    EXPECT_FALSE(sentinel_logged());
    // Checked separately, as sentinel_logged() sees log records only and not the terminal.
    EXPECT_EQ(terminal.find(kSentinel), std::string::npos);
  }
}

TEST_F(CredentialVaultTest, SaveRemovesTheTemporaryFilesOfKilledSaves) {
  write_key_file("\"openai\":\n  \"default\": \"kept\"\n");
  const std::string folder = scratch / "workspace";
  // A temporary file is named after the key file: a dot, its name, ".tmp-" and six letters or
  // digits. Only regular files of that form, owned by the run and directly in the folder, are
  // cleared away.
  const std::vector<std::string> stale = {".ravik.keys.tmp-Ab12Cd", ".ravik.keys.tmp-zzzzzz"};
  for (const std::string& name : stale) {
    scratch.write("workspace/" + name, std::string("openai:\n  default: ") + kSentinel + "\n");
    ::chmod((folder + "/" + name).c_str(), 0600);
  }
  std::vector<std::string> kept = {
      ".ravik.keys.tmp-Ab12C",      // not a name mkostemp makes
      ".ravik.keys.tmp-Ab12Cde",    // nor this
      ".ravik.keys.tmp-Ab-2Cd",     // nor this
      ".other.keys.tmp-Ab12Cd",     // another file's temporary
      ".ravik.keys.tmp-Folder",     // a folder
      ".ravik.keys.tmp-Link12",     // a link, whose target stays too
      "ravik.keys", "ravik.keys.lock", "sub",
  };
  for (const char* name : {".ravik.keys.tmp-Ab12C", ".ravik.keys.tmp-Ab12Cde", ".ravik.keys.tmp-Ab-2Cd",
                           ".other.keys.tmp-Ab12Cd", "sub/.ravik.keys.tmp-Ab12Cd"}) {
    scratch.write(std::string("workspace/") + name, "x");
  }
  std::filesystem::create_directory(folder + "/.ravik.keys.tmp-Folder");
  scratch.write("outside/target", "x");
  std::filesystem::create_symlink(scratch / "outside/target", folder + "/.ravik.keys.tmp-Link12");
  // Only a privileged run can make a file of another user.
  const std::string others = scratch.write("workspace/.ravik.keys.tmp-Other1", "x");
  // The group argument -1 leaves the group as it is. If the owner cannot be changed, the file
  // would be one more stale file of this run, so the case is dropped.
  if (::chown(others.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0) {
    kept.push_back(".ravik.keys.tmp-Other1");
  } else {
    std::filesystem::remove(others);
  }

  CredentialVault vault(key_file());
  ASSERT_TRUE(vault.set_key("gpt-4o", "new-key"));

  // folder_entries sorts its result, so the expected names need the same order. They include
  // ravik.keys.lock, which the save itself makes.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(folder_entries(folder), kept);
  EXPECT_TRUE(std::filesystem::exists(scratch / "outside/target"));
  // This name fits the pattern, so it survives only because the clean-up does not go into
  // subfolders.
  EXPECT_TRUE(std::filesystem::exists(folder + "/sub/.ravik.keys.tmp-Ab12Cd"));
  EXPECT_EQ(file_map(key_file()), Json::parse(R"({"openai": {"default": "kept", "gpt-4o": "new-key"}})"));
}

TEST_F(CredentialVaultTest, FolderInPlaceOfTheFileIsNeitherReadNorReplaced) {
  // Makes a folder at the key file's own path.
  std::filesystem::create_directories(key_file());
  CredentialVault vault(key_file());
  EXPECT_TRUE(capture.contains("Error loading keys: "));
  EXPECT_FALSE(vault.set_key("gpt-4o", "k"));
  EXPECT_TRUE(std::filesystem::is_directory(key_file()));
}

TEST_F(CredentialVaultTest, NothingButARegularFileIsReadOrReplacedAndNoLinkIsWrittenThrough) {
  const std::string victim = scratch.write("victim/.bashrc", "export PATH\n");
  const unsigned victim_mode = mode_of(victim);
  const std::string victim_keys = scratch.write("victim/keys", std::string("openai:\n  default: ") + kSentinel + "\n");
  struct Case {
    const char* what;
    std::function<void(const std::string& key_file)> put_in_place;
  };
  // In the first case the target is a readable map with a key, so keys() stays empty only if the
  // link itself is refused. The dangling link would show a save that creates its target.
  const std::vector<Case> cases = {
      {"link to a key file", [&](const std::string& path) { std::filesystem::create_symlink(victim_keys, path); }},
      {"link to another file", [&](const std::string& path) { std::filesystem::create_symlink(victim, path); }},
      {"dangling link",
       [&](const std::string& path) { std::filesystem::create_symlink(scratch / "victim/new", path); }},
      {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); }},
  };
  for (const Case& c : cases) {
    ScratchDir workspace;
    const std::string path = workspace / "ravik.keys";
    c.put_in_place(path);
    capture.clear();
    // Opening a FIFO for reading can wait for ever for a writer, and /dev/zero has no end, so both
    // the load and the save run inside this guard.
    const bool saved = testing::without_blocking_on(path, [&] {
      CredentialVault vault(path);
      EXPECT_EQ(vault.keys(), Json::object()) << c.what;
      return vault.set_key("gpt-4o", "new-key");
    });
    EXPECT_FALSE(saved) << c.what;
    // The text stops at "is " because the words after it depend on what was found at the path.
    EXPECT_TRUE(capture.contains("Error loading keys: '" + path + "' is ")) << c.what;
    EXPECT_TRUE(capture.contains("Error saving keys: '" + path + "' is ")) << c.what;
    // symlink_status does not follow links, so a regular file here would mean that the save had
    // replaced the link or FIFO.
    EXPECT_EQ(std::filesystem::symlink_status(path).type() == std::filesystem::file_type::regular, false) << c.what;
  }
  EXPECT_EQ(read_file(victim), "export PATH\n");
  EXPECT_EQ(mode_of(victim), victim_mode);
  EXPECT_EQ(file_map(victim_keys), Json::parse(R"({"openai": {"default": "sk-SENTINEL-7f3a"}})"));
  EXPECT_FALSE(std::filesystem::exists(scratch / "victim/new"));
  EXPECT_FALSE(sentinel_logged());
}

TEST_F(CredentialVaultTest, ALinkInPlaceOfTheLockFileFailsTheSave) {
  const std::string victim = scratch.write("victim/.bashrc", "export PATH\n");
  std::filesystem::create_directories(scratch / "workspace");
  // Opening the lock with O_CREAT through this dangling link would create its target, which the
  // check below would find.
  std::filesystem::create_symlink(scratch / "victim/created-through-link", key_file() + ".lock");
  CredentialVault vault(key_file());
  EXPECT_FALSE(vault.set_key("gpt-4o", "k"));
  EXPECT_FALSE(std::filesystem::exists(scratch / "victim/created-through-link"));
  // Without its lock a save must not go on to write the key file.
  EXPECT_FALSE(std::filesystem::exists(key_file()));
}

}  // namespace
}  // namespace ravik::llm
