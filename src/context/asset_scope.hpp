#pragma once
// The folders the local asset scheme may serve, and the matcher that decides a path.
//
// Allowed paths are written with a path variable at their head ("$APPDATA/**"). At start each
// variable is replaced by the user's folder, and every pattern is kept twice: as written and with
// the folder in its canonical form (symbolic links resolved), so that both spellings of a folder
// match. A requested path is judged in its canonical form only, so neither "..", nor a symbolic
// link, leads out of the scope. Wildcards never match "/" and never match a name that begins
// with "." (such names are reached only by a pattern that spells the dot).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/glob_pattern.hpp"

namespace vantrel::context {

// The user's folders behind the path variables; an absent folder drops the patterns that use it.
struct UserFolders {
  std::optional<std::filesystem::path> app_data;  // $APPDATA: the application's own data folder
  std::optional<std::filesystem::path> document;  // $DOCUMENT
  std::optional<std::filesystem::path> cache;     // $CACHE
  std::optional<std::filesystem::path> data;      // $DATA: the folder of every application's data
};

// The XDG folders of the current user: $XDG_DATA_HOME (else ~/.local/share), the application's
// folder inside it named by `identifier`, $XDG_CACHE_HOME (else ~/.cache), and the documents
// folder of $XDG_CONFIG_HOME/user-dirs.dirs (else ~/Documents). $XDG_DOCUMENTS_DIR, when set,
// names the documents folder directly.
UserFolders user_folders_from_environment(std::string_view identifier);

class AssetScope {
 public:
  AssetScope() = default;
  // `allowed` and `denied` are the configured path patterns.
  static AssetScope build(const std::vector<std::string>& allowed, const std::vector<std::string>& denied,
                          const UserFolders& folders);

  // True when no denied and at least one allowed pattern matches the canonical absolute path.
  bool contains_canonical(const std::string& canonical_path) const;

  const std::vector<GlobPattern>& allow_patterns() const noexcept { return allow_; }
  const std::vector<GlobPattern>& deny_patterns() const noexcept { return deny_; }

 private:
  std::vector<GlobPattern> allow_;
  std::vector<GlobPattern> deny_;
};

// The canonical form of a path whose last components may not exist: the deepest existing folder
// resolved through symbolic links, the rest appended with "." and ".." applied. std::nullopt for
// a relative path.
std::optional<std::filesystem::path> canonical_beneath_existing(const std::filesystem::path& path);

}  // namespace vantrel::context
