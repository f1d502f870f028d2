#pragma once
// Clone folders made the way `init` leaves them, and a folder entry that cannot be deleted.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ravik/clone_folders.h"
#include "tests/support/scratch_dir.h"

namespace ravik::clone_testing {

// `<root>/ravik_repos/<name>` with a ".git" folder and a source file, recorded as a clone.
inline std::string make_recorded_clone(const testing_support::ScratchDir& scratch, const std::string& root,
                                       const std::string& name) {
  const std::string clone = scratch / (root + "/ravik_repos/" + name);
  std::filesystem::create_directories(clone + "/.git");
  scratch.write(root + "/ravik_repos/" + name + "/app.py", "print('hi')\n");
  clone_folders::record_clone(clone);
  return clone;
}

// While alive, `<folder>/locked/held` exists and cannot be unlinked, so deleting `folder` fails:
// the folder is made read-only for an ordinary user, the file immutable for root (where the file
// system allows it; otherwise available() is false).
class UndeletableEntry {
 public:
  explicit UndeletableEntry(const std::string& folder) : locked_(folder + "/locked"), held_(locked_ + "/held") {
    std::filesystem::create_directories(locked_);
    {
      const int fd = ::open(held_.c_str(), O_CREAT | O_WRONLY, 0600);
      if (fd >= 0) ::close(fd);
    }
    if (::geteuid() != 0) {
      available_ = ::chmod(locked_.c_str(), 0500) == 0;
    } else {
      available_ = set_immutable(true);
    }
  }
  ~UndeletableEntry() {
    if (!available_) return;
    if (::geteuid() != 0) {
      ::chmod(locked_.c_str(), 0700);
    } else {
      set_immutable(false);
    }
  }
  UndeletableEntry(const UndeletableEntry&) = delete;
  UndeletableEntry& operator=(const UndeletableEntry&) = delete;

  bool available() const { return available_; }

 private:
  bool set_immutable(bool on) {
    const int fd = ::open(held_.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::string locked_;
  std::string held_;
  bool available_ = false;
};

}  // namespace ravik::clone_testing
