/*
 * Turns configured path patterns into glob lists and judges canonical paths against them.
 * user_folders_from_environment finds the folders behind the path variables; AssetScope::build
 * then splits each pattern into a literal folder and a glob tail and stores the folder's spellings
 * with that tail. canonical_beneath_existing resolves those folders, and callers use it to bring a
 * requested path into the form that contains_canonical expects. Links are resolved into the
 * patterns once, during build, so a folder link changed later is not reflected in them.
 */
#include "context/asset_scope.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace vantrel::context {

namespace fs = std::filesystem;

namespace {

// Unset, empty and relative values all come back as absent, so callers need a single fallback.
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // XDG: relative values are ignored
  return p;
}

// HOME takes precedence; the password database is asked only when HOME gives no absolute path.
std::optional<fs::path> home_folder() {
  if (auto h = env_path("HOME")) return h;
  struct passwd pw{};
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr && result->pw_dir != nullptr)
    return fs::path(result->pw_dir);
  return std::nullopt;
}

// XDG_DOCUMENTS_DIR="$HOME/Documents" from user-dirs.dirs.
std::optional<fs::path> documents_from_user_dirs(const fs::path& config_home, const fs::path& home) {
  std::ifstream in(config_home / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    static constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // For "$HOME/Documents" the rest is "/Documents". Its leading slash must go, because joining
    // an absolute path would replace `home` instead of extending it.
    if (value.starts_with("$HOME")) return home / fs::path(value.substr(5)).relative_path();
    fs::path p(value);
    // A relative value is passed over, and the search goes on with the next line.
    if (p.is_absolute()) return p;
  }
  return std::nullopt;
}

bool has_glob_meta(std::string_view s) { return s.find_first_of("*?[]") != std::string_view::npos; }

// Splits a pattern into its literal folder (as a path) and the glob tail that follows it.
void split_literal_prefix(std::string_view pattern, std::string& folder, std::string& tail) {
  std::size_t literal_end = 0;
  std::size_t pos = 0;
  while (pos <= pattern.size()) {
    std::size_t slash = pattern.find('/', pos);
    std::string_view component = pattern.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (has_glob_meta(component)) break;
    if (slash == std::string_view::npos) {
      literal_end = pattern.size();
      break;
    }
    literal_end = slash;
    pos = slash + 1;
  }
  folder = std::string(pattern.substr(0, literal_end));
  tail = std::string(pattern.substr(literal_end));
}

// Text that does not parse as a glob is dropped without an error. Duplicates are dropped too, so a
// folder without links on its way is stored once, not twice.
void push_pattern(std::vector<GlobPattern>& list, const std::string& folder, const std::string& tail) {
  auto add = [&](const std::string& text) {
    auto p = GlobPattern::parse(text);
    if (!p) return;
    for (const auto& existing : list)
      if (existing == *p) return;
    list.push_back(std::move(*p));
  };
  fs::path written = fs::path(folder).lexically_normal();
  std::string written_text = written.string();
  // The tail brings its own slash, so one left at the end of the folder would be doubled.
  if (written_text.size() > 1 && written_text.back() == '/') written_text.pop_back();
  // Only the folder is escaped: a bracket or star in a real folder name must match itself, while
  // the tail keeps its wildcards.
  add(GlobPattern::escape(written_text) + tail);
  if (auto canonical = canonical_beneath_existing(written)) {
    std::string text = canonical->string();
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    add(GlobPattern::escape(text) + tail);
  }
}

void add_patterns(std::vector<GlobPattern>& list, const std::vector<std::string>& patterns, const UserFolders& folders) {
  for (const auto& pattern : patterns) {
    std::string folder, tail;
    if (pattern.starts_with('$')) {
      std::size_t slash = pattern.find('/');
      std::string_view variable = std::string_view(pattern).substr(0, slash);
      const std::optional<fs::path>* base = nullptr;
      if (variable == "$APPDATA") base = &folders.app_data;
      else if (variable == "$DOCUMENT") base = &folders.document;
      else if (variable == "$CACHE") base = &folders.cache;
      else if (variable == "$DATA") base = &folders.data;
      // A "$" name that is not among these four falls through and is treated as ordinary pattern
      // text.
      if (base != nullptr) {
        if (!base->has_value() || !(*base)->is_absolute()) continue;  // folder unknown: the path is dropped
        std::string rest = slash == std::string::npos ? std::string() : pattern.substr(slash);
        std::string rest_folder, rest_tail;
        split_literal_prefix(rest, rest_folder, rest_tail);
        folder = (**base).string() + rest_folder;
        tail = rest_tail;
        push_pattern(list, folder, tail);
        continue;
      }
    }
    split_literal_prefix(pattern, folder, tail);
    if (folder.empty()) {
      // Nothing literal to resolve: the pattern stays as written.
      if (auto p = GlobPattern::parse(pattern)) list.push_back(std::move(*p));
      continue;
    }
    push_pattern(list, folder, tail);
  }
}

}  // namespace

UserFolders user_folders_from_environment(std::string_view identifier) {
  UserFolders f;
  auto home = home_folder();
  auto data = env_path("XDG_DATA_HOME");
  if (!data && home) data = *home / ".local/share";
  f.data = data;
  // Without a data folder there is no application folder either, and patterns on both variables
  // are dropped.
  if (data) f.app_data = *data / std::string(identifier);
  f.cache = env_path("XDG_CACHE_HOME");
  if (!f.cache && home) f.cache = *home / ".cache";
  // The environment variable wins, then the entry in user-dirs.dirs, then "Documents" in the home
  // folder. The last two need a home folder.
  f.document = env_path("XDG_DOCUMENTS_DIR");
  if (!f.document && home) {
    auto config = env_path("XDG_CONFIG_HOME");
    if (!config) config = *home / ".config";
    f.document = documents_from_user_dirs(*config, *home);
    if (!f.document) f.document = *home / "Documents";
  }
  return f;
}

std::optional<fs::path> canonical_beneath_existing(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  // Component by component, so that ".." after a symbolic link goes where the link leads.
  fs::path current = path.root_path();
  std::error_code ec;
  for (const auto& component : path.relative_path()) {
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // `current` is already resolved, so this is the real parent: if /a/link leads to /b/c,
      // "/a/link/.." gives /b. The parent of the root is the root itself.
      current = current.parent_path();
      continue;
    }
    fs::path next = current / component;
    fs::path resolved = fs::canonical(next, ec);
    // Any failure, not just a missing name, keeps the component as written, and the walk continues
    // beneath it.
    current = ec ? next : resolved;
  }
  return current;
}

AssetScope AssetScope::build(const std::vector<std::string>& allowed, const std::vector<std::string>& denied,
                             const UserFolders& folders) {
  AssetScope scope;
  add_patterns(scope.allow_, allowed, folders);
  add_patterns(scope.deny_, denied, folders);
  return scope;
}

// Deny patterns come first, so one match there outweighs every allow pattern. With an empty allow
// list nothing is contained.
bool AssetScope::contains_canonical(const std::string& canonical_path) const {
  const GlobOptions options{.literal_separator = true, .literal_leading_dot = true};
  for (const auto& p : deny_)
    if (p.matches(canonical_path, options)) return false;
  for (const auto& p : allow_)
    if (p.matches(canonical_path, options)) return true;
  return false;
}

}  // namespace vantrel::context
