#pragma once
// The generated application context: the record from which the desktop framework starts the
// user interface. Every value is a constant of the build (config/ turned into tables by
// tools/context_gen); only the development server URL, the package version and the window label
// patterns of the grants are parsed while the record is built.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/access.hpp"
#include "context/csp.hpp"
#include "context/url_pattern.hpp"
#include "context/value.hpp"
#include "context/window_config.hpp"
#include "runtime/semver.hpp"

namespace vantrel::context {

// ---- the configuration ----

struct AssetProtocolConfig {
  std::vector<std::string> scope;  // allowed path patterns ("$APPDATA/**")
  std::vector<std::string> deny;   // denied path patterns, tried first ("$APPDATA/backups/**")
  bool enabled = false;            // not consulted: the scheme is registered for every web view
};

struct SecurityConfig {
  std::optional<std::string> content_policy;
  std::optional<std::string> dev_content_policy;
  bool freeze_prototype = false;
  KeepAsWritten keep_policy_as_written;
  AssetProtocolConfig asset_protocol;
  std::optional<std::string> isolation_folder;  // absent: the plain page pattern
  std::vector<std::string> capabilities;        // capability identifiers
  std::optional<std::vector<std::pair<std::string, std::string>>> extra_headers;
};

struct AppSection {
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool private_platform_api = false;
  bool global_script_object = false;
  bool toolkit_app_id = false;
};

struct BuildSection {
  std::vector<std::string> watch_folders;
  std::optional<ParsedUrl> dev_server_url;
  std::optional<std::vector<std::string>> features;
  std::optional<std::string> runner;
  std::optional<std::string> before_dev_command, before_build_command, before_bundle_command;
  std::optional<std::string> front_end_folder;  // a folder, relative to the configuration
  bool strip_unreferenced_commands = false;
};

struct AndroidBundle {
  std::uint32_t min_sdk_version = 24;
  std::optional<std::uint32_t> version_code;
  bool auto_increment_version_code = false;
};

struct BundleSection {
  bool active = true;
  std::string targets = "all";
  std::vector<std::string> icon_files;
  std::optional<std::string> licence_file;
  std::optional<std::vector<std::string>> external_programs;
  AndroidBundle android;
  bool updater_artifacts = false;
  bool use_local_tools_folder = false;
  std::optional<std::string> publisher, homepage, rights_notice, licence_name, category;
  std::optional<std::string> short_description, long_description;
};

struct AppConfiguration {
  std::optional<std::string> schema;
  std::optional<std::string> product_name;
  std::optional<std::string> main_executable_name;
  std::optional<std::string> version;
  std::string identifier;
  AppSection app;
  BuildSection build;
  BundleSection bundle;
  std::vector<std::pair<std::string, Value>> plugins;  // in insertion order

  // A plug-in's settings, or nullptr when it has no entry.
  const Value* plugin_settings(std::string_view name) const;
};

struct PackageInfo {
  std::string name;
  runtime::Version version;
  std::string authors;
  std::string description;
  std::string code_name;
};

// Raw RGBA pixels, rows top to bottom, no image-file header.
struct Image {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The shell's embedded user interface: stored (compressed) bytes per asset path, the CSP hashes
// of every page, and those of each page.
struct EmbeddedAssets {
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> files;
  std::vector<CspHash> global_hashes;
  std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes;
};

struct ApplicationContext {
  AppConfiguration configuration;
  PackageInfo package;
  std::optional<std::vector<std::uint8_t>> application_icon;
  std::optional<Image> window_icon;
  std::optional<Image> tray_image;
  AccessAuthority access;
  std::unique_ptr<EmbeddedAssets> assets;
  std::optional<std::vector<std::string>> plugin_scripts;
};

// "com.vantrel".
std::string_view app_identifier(const ApplicationContext& context);

// ---- the generated tables ----

struct GrantEntrySpec {
  std::vector<std::string> windows;
  std::optional<std::uint64_t> scope;
};
struct GrantSpec {
  std::string key;
  std::vector<GrantEntrySpec> entries;
};

// Everything the generator writes; build_context turns it into the record.
struct GeneratedTables {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig main_window;
  std::string content_policy;
  std::vector<std::string> asset_scope;
  std::vector<std::string> asset_scope_deny;
  std::vector<std::string> capabilities;
  std::string dev_server_url;
  std::string front_end_folder;
  BundleSection bundle;
  std::vector<std::pair<std::string, Value>> plugins;
  std::string package_authors;
  std::string package_description;
  std::string package_code_name;
  std::vector<std::string> manifests;
  std::vector<GrantSpec> allowed;  // ascending byte order of the key
  std::vector<std::pair<std::uint64_t, ScopeRecord>> command_scopes;
  std::vector<std::pair<std::string, ScopeRecord>> global_scopes;
  std::span<const std::uint8_t> window_icon;
  std::uint32_t window_icon_width = 0;
  std::uint32_t window_icon_height = 0;
};

// The tables of this build (generated source).
GeneratedTables generated_tables();

// Thrown by build_context when a constant does not parse; the message names the parser's complaint.
struct ContextBuildError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Builds the record from tables; parses the development server URL, the package version and the
// grants' window label patterns, and throws ContextBuildError when one of them does not parse.
ApplicationContext build_context(const GeneratedTables& tables, EmbeddedAssets assets);

// The context of this build, with the shell's embedded assets; throws ContextBuildError.
ApplicationContext inner(EmbeddedAssets assets);

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it. When it throws, the
// failure is written to standard error and the process ends with exit status 101.
ApplicationContext build_on_context_thread(std::function<ApplicationContext()> build);

// build_on_context_thread of inner(assets): what the shell calls once at start, before any window.
ApplicationContext build_context_or_exit(EmbeddedAssets assets);

}  // namespace vantrel::context
