#pragma once
// A folder that cannot be listed, for the calling thread, while the object lives. Mode 000 stops
// an ordinary user; root passes mode bits through its capabilities, so those that override them
// are also dropped from the thread's effective set (the permitted set keeps them, so they come
// back at the end). Other threads keep their rights.

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace ravik::testing_support {

class UnreadableFolder {
 public:
  explicit UnreadableFolder(std::string folder) : folder_(std::move(folder)) {
    if (::syscall(SYS_capget, &header_, saved_) != 0) throw std::runtime_error("capget failed");
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (::syscall(SYS_capset, &header_, reduced) != 0) throw std::runtime_error("capset failed");
    if (::chmod(folder_.c_str(), 0) != 0) throw std::runtime_error("chmod failed: " + folder_);
  }
  ~UnreadableFolder() {
    ::chmod(folder_.c_str(), 0700);
    ::syscall(SYS_capset, &header_, saved_);
  }
  UnreadableFolder(const UnreadableFolder&) = delete;
  UnreadableFolder& operator=(const UnreadableFolder&) = delete;

 private:
  std::string folder_;
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
};

}  // namespace ravik::testing_support
