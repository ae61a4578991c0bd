#pragma once
// A fresh temporary folder for one test, removed with everything in it afterwards (also when a
// test took its own write permission away).

#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include <filesystem>
#include <fstream>
#include <string>

#include "headless/executable_file.hpp"

namespace vantrel::test_support {

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "vantrel-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::filesystem::filesystem_error("mkdtemp", std::error_code(errno, std::generic_category()));
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes `text` to `name` beneath the folder (its parents made), executable when asked.
  std::filesystem::path write(const std::string& name, const std::string& text, bool executable = false) const {
    std::filesystem::path p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    if (executable) return write_executable(p, text, 0700);
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vantrel::test_support
