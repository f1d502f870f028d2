#pragma once
// What the tests of `init` and its stages share: a scratch working directory (clone folders are
// made under it), the console output of a call, and git repositories served on loopback over
// git's plain HTTP protocol, so that cloning runs for real without any network.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ravik/base/paths.h"
#include "ravik/base/process.h"
#include "tests/db/store_fixture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/stdio_redirect.h"

namespace ravik::commands::init_testing {

// While alive, the process works in `folder`.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& folder) {
    char previous[PATH_MAX];
    if (::getcwd(previous, sizeof previous) == nullptr) throw std::runtime_error("getcwd failed");
    previous_ = previous;
    if (::chdir(folder.c_str()) != 0) throw std::runtime_error("chdir failed: " + folder);
  }
  ~ScopedWorkingDirectory() { (void)::chdir(previous_.c_str()); }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::string previous_;
};

// What `call` printed on standard output.
inline std::string output_of(const std::function<void()>& call) {
  ravik::testing::OutputCapture output;
  call();
  return output.text();
}

inline void git(const std::vector<std::string>& arguments, const std::string& folder) {
  std::vector<std::string> argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.invalid",
                                   "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process::Options options;
  options.cwd = folder;
  const process::Result result = process::run(argv, options);
  if (result.exit_code != 0) throw std::runtime_error("git failed: " + result.stderr_text);
}

// Bare repositories under one folder, served read-only at http://127.0.0.1:<port>/<name>.git
// and, as hosts commonly do, at the same URL without ".git". On request it holds back every
// object, so that a clone stays in progress for as long as a test needs.
class GitHttpServer {
 public:
  GitHttpServer() {
    if (!server_.set_mount_point("/", folder_.path())) throw std::runtime_error("cannot serve " + folder_.path());
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      if (request.path.find("/objects/") != std::string::npos) wait_while_held();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("git server: no port to bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~GitHttpServer() {
    release_objects();
    server_.stop();
    thread_.join();
  }
  GitHttpServer(const GitHttpServer&) = delete;
  GitHttpServer& operator=(const GitHttpServer&) = delete;

  // Makes "<name>.git" with one commit holding `files` (relative path to content); its URL. The
  // name may hold an owner path ("alice/tool").
  std::string add_repository(const std::string& name, const std::map<std::string, std::string>& files) {
    const std::string work = folder_ / ("work-" + name);
    for (const auto& [path, content] : files) folder_.write("work-" + name + "/" + path, content);
    git({"init", "-q", work}, folder_.path());
    git({"add", "-A"}, work);
    git({"commit", "-q", "-m", "first"}, work);
    const std::string bare = folder_ / (name + ".git");
    git({"clone", "-q", "--bare", work, bare}, folder_.path());
    git({"update-server-info"}, bare);
    std::filesystem::create_directory_symlink(paths::basename(bare), folder_ / name);
    return url(name + ".git");
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }

  // From now on every request for an object waits until release_objects().
  void hold_objects() {
    const std::lock_guard guard(mutex_);
    holding_ = true;
  }
  void release_objects() {
    {
      const std::lock_guard guard(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }
  // True once a request for an object is being held back, false when none came within `limit`.
  bool wait_for_held_request(std::chrono::seconds limit) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, limit, [this] { return held_requests_ > 0; });
  }

 private:
  void wait_while_held() {
    std::unique_lock guard(mutex_);
    if (!holding_) return;
    ++held_requests_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return !holding_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  int held_requests_ = 0;

  testing_support::ScratchDir folder_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A temporary store, a scratch working directory, and every log record captured.
class InitTest : public db::store_testing::StoreTest {
 protected:
  std::string workdir_path() const { return workdir_.path(); }

  testing_support::ScratchDir workdir_;
  ScopedWorkingDirectory in_workdir_{workdir_.path()};
};

}  // namespace ravik::commands::init_testing
