/*
 * Builds a small file tree for a test below a fresh, uniquely named directory. The helpers take
 * paths relative to that root, create missing parent directories themselves and hand back the
 * joined path as a string, so entries can be added in any order. Destroying the object deletes the
 * tree, so it must outlive whatever uses those paths.
 */
#pragma once
// A temporary directory for one test, removed with everything in it afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "headless/executable_file.hpp"
#include "headless/scoped_env.hpp"

namespace vantrel::test {

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-files-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    // Resolves links in the temporary directory's own path, so that paths built from root_ compare
    // equal to fully resolved ones.
    root_ = std::filesystem::canonical(made);
  }
  ~TempTree() {
    std::error_code ec;
    // The error_code overload reports failure instead of throwing out of the destructor; links are
    // removed, not followed.
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }
  std::string dir(const std::string& rel) const {
    std::filesystem::create_directories(root_ / rel);
    return path(rel);
  }
  std::string file(const std::string& rel, const std::string& content = "x") const {
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
    return path(rel);
  }
  // An executable file (see executable_file.hpp for how it is written).
  std::string program(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories((root_ / rel).parent_path());
    vantrel::test_support::write_executable(root_ / rel, content, 0700);
    return path(rel);
  }
  // The target is stored as given, so a relative one is resolved from the link's own directory and
  // may name nothing.
  std::string link(const std::string& rel, const std::string& target) const {
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::filesystem::create_symlink(target, root_ / rel);
    return path(rel);
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path root_;
};

using vantrel::test_support::ScopedEnv;

}  // namespace vantrel::test
