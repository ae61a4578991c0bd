/*
 * Turns the tables of the build into one ApplicationContext and runs that work on a thread of its
 * own at start-up. build_context_or_exit wraps the assets in a job; the job calls inner, which
 * passes the generated tables to build_context, and the record comes back through a ThreadJob on
 * the caller's stack. A constant that does not parse travels as an exception as far as run_job,
 * which keeps its text for the waiting thread to print before the process ends.
 */
#include "context/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/core.h>

namespace vantrel::context {

// When a name occurs twice, the first entry wins. The pointer refers into `plugins` and is lost
// when that vector reallocates.
const Value* AppConfiguration::plugin_settings(std::string_view name) const {
  for (const auto& [k, v] : plugins)
    if (k == name) return &v;
  return nullptr;
}

// The view refers to the string inside the context, so do not use it after the context is moved or
// destroyed.
std::string_view app_identifier(const ApplicationContext& context) { return context.configuration.identifier; }

namespace {

// Throws and so never returns, which lets callers dereference the parse result right after their
// check.
[[noreturn]] void fatal(std::string_view what, std::string_view detail) {
  throw ContextBuildError(fmt::format("{}: {}", what, detail));
}

// One label that does not parse abandons the whole table. A spec without entries is still added,
// with an empty list.
GrantTable build_grants(const std::vector<GrantSpec>& specs) {
  GrantTable table;
  for (const auto& wanted : specs) {
    std::vector<GrantEntry> entries;
    entries.reserve(wanted.entries.size());
    for (const auto& e : wanted.entries) {
      GrantEntry entry;
      for (const auto& label : e.windows) {
        auto pattern = GlobPattern::parse(label);
        if (!pattern) fatal(fmt::format("grant of `{}`", wanted.key), pattern.error().message());
        entry.windows.push_back(std::move(*pattern));
      }
      entry.scope = e.scope;
      entries.push_back(std::move(entry));
    }
    table.emplace(wanted.key, std::move(entries));
  }
  return table;
}

}  // namespace

ApplicationContext build_context(const GeneratedTables& t, EmbeddedAssets assets) {
  AppConfiguration config;
  config.product_name = t.product_name;
  config.version = t.version;
  config.identifier = t.identifier;

  config.app.windows.push_back(t.main_window);

  SecurityConfig& security = config.app.security;
  security.content_policy = t.content_policy;
  security.asset_protocol.scope = t.asset_scope;
  security.asset_protocol.deny = t.asset_scope_deny;
  security.capabilities = t.capabilities;

  // The target field is optional, yet the URL is parsed on each build of the record, so a
  // malformed one is an error here.
  auto dev_url = parse_url(t.dev_server_url);
  if (!dev_url) fatal("development server URL", dev_url.error().message());
  config.build.dev_server_url = std::move(*dev_url);
  config.build.front_end_folder = t.front_end_folder;

  config.bundle = t.bundle;
  config.plugins = t.plugins;

  // Behind a pointer, the assets keep their address when the record is moved, as it is on its way
  // back from the start-up thread.
  auto held_assets = std::make_unique<EmbeddedAssets>(std::move(assets));

  PackageInfo package;
  package.name = t.product_name;
  // The configuration keeps the version as text; the package record needs it parsed.
  auto version = runtime::Version::parse(t.version);
  if (!version) fatal("package version", version.error().message());
  package.version = std::move(*version);
  package.authors = t.package_authors;
  package.description = t.package_description;
  package.code_name = t.package_code_name;

  std::map<std::string, PermissionManifest, std::less<>> manifests;
  for (const auto& name : t.manifests) manifests.emplace(name, PermissionManifest{name});

  GrantTable allowed = build_grants(t.allowed);
  std::map<std::uint64_t, ScopeRecord> command_scopes(t.command_scopes.begin(), t.command_scopes.end());
  std::map<std::string, ScopeRecord, std::less<>> global_scopes(t.global_scopes.begin(), t.global_scopes.end());

  // The strings and lists were copied out of the tables, but the window icon is a view: its pixels
  // must outlive the record.
  ApplicationContext context{
      .configuration = std::move(config),
      .package = std::move(package),
      .application_icon = std::nullopt,
      .window_icon = Image{t.window_icon, t.window_icon_width, t.window_icon_height},
      .tray_image = std::nullopt,
      .access = make_access_authority(std::move(manifests), false, std::move(allowed), GrantTable{},
                                      std::move(command_scopes), std::move(global_scopes)),
      .assets = std::move(held_assets),
      .plugin_scripts = std::nullopt,
  };
  return context;
}

ApplicationContext inner(EmbeddedAssets assets) { return build_context(generated_tables(), std::move(assets)); }

namespace {

// Shared by the two threads without a lock: the new thread writes it, and the caller reads it
// after pthread_join.
struct ThreadJob {
  std::function<ApplicationContext()> build;
  std::optional<ApplicationContext> result;
  std::string failure;
  bool failed = false;
};

// No ordinary exception may leave a thread's start function, as that would terminate the process
// without the message, so both handlers turn it into data.
void* run_job(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    job->result.emplace(job->build());
  } catch (const std::exception& e) {
    job->failed = true;
    job->failure = e.what();
  } catch (...) {
    job->failed = true;
    job->failure = "unknown failure";
  }
  return nullptr;
}

[[noreturn]] void exit_101(std::string_view why) {
  std::fprintf(stderr, "vantrel: the application context could not be built: %.*s\n", static_cast<int>(why.size()),
               why.data());
  // std::_Exit runs no destructors or exit handlers and need not flush streams, so buffered output
  // is written first.
  std::fflush(nullptr);
  std::_Exit(101);
}

}  // namespace

ApplicationContext build_on_context_thread(std::function<ApplicationContext()> build) {
  ThreadJob job{std::move(build), std::nullopt, {}, false};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) exit_101("cannot prepare the start-up thread");
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) exit_101("cannot start the start-up thread");
  // `job` lives on this stack frame, so the function must not return before the thread has
  // finished with it.
  pthread_join(thread, nullptr);
  if (job.failed || !job.result) exit_101(job.failure);
  return std::move(*job.result);
}

ApplicationContext build_context_or_exit(EmbeddedAssets assets) {
  // std::function may copy its callable; the shared pointer keeps such copies cheap and lets the
  // const lambda move the assets out. The job can therefore run just once.
  auto holder = std::make_shared<EmbeddedAssets>(std::move(assets));
  return build_on_context_thread([holder] { return inner(std::move(*holder)); });
}

}  // namespace vantrel::context
