#pragma once
// A small file system of its own mounted on a folder for one test (a tmpfs of a few KB), so that
// writes into it meet a full disk as they would on a full drive. Mounting needs root (or
// CAP_SYS_ADMIN): where it cannot be made, `why_not()` says why and the test skips. Unmounted
// (lazily: a file still open inside does not keep it) however the test ends.

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace vantrel::test_support {

class SmallDisk {
 public:
  // `folder` is made when missing; `size` is tmpfs's size option ("96k"); `mode` the root's.
  SmallDisk(const std::filesystem::path& folder, const std::string& size, const std::string& mode = "0700")
      : folder_(folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    const std::string options = "size=" + size + ",mode=" + mode;
    if (::mount("vantrel-small-disk", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_not_ = "a small file system cannot be mounted on " + folder_.string() + " (" + std::strerror(errno) +
                 "); mounting a tmpfs needs root or CAP_SYS_ADMIN";
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Bytes still free on it.
  unsigned long long free_bytes() const {
    struct statvfs st {};
    if (::statvfs(folder_.c_str(), &st) != 0) return 0;
    return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
  }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace vantrel::test_support
