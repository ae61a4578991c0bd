#pragma once
// A fresh temporary folder for one test, removed with everything in it afterwards.

#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include <filesystem>
#include <fstream>
#include <string>

#include "headless/executable_file.hpp"

namespace vantrel::testing {

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "vantrel-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::filesystem::filesystem_error("mkdtemp", std::error_code(errno, std::generic_category()));
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Writes `text` to `name` beneath the folder (its parents made), executable when asked.
  std::filesystem::path write(const std::string& name, const std::string& text, bool executable = false) const {
    std::filesystem::path p = path / name;
    std::filesystem::create_directories(p.parent_path());
    if (executable) return write_executable(p, text, 0700);
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  std::filesystem::path path;
};

}  // namespace vantrel::testing
