#pragma once
// The access authority: which window may invoke which plug-in command, and within which scope.
//
// Only plug-in commands ("plugin:<plugin>|<command>") are checked; the program's own IPC commands
// are open to every window and page. A plug-in command runs only when its key is in the allowed
// table and one of the key's grant entries admits the calling page's origin and names the
// calling window (or webview).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "context/glob_pattern.hpp"
#include "context/http_scope.hpp"
#include "context/url_pattern.hpp"
#include "context/value.hpp"
#include "error/app_error.hpp"

namespace vantrel::context {

// The framework's internal command that fetches channel data; it is never checked.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

// Where an invocation may come from: the application's own pages, or remote pages whose URL
// the pattern accepts.
struct ExecutionContext {
  enum class Kind { local, remote };
  Kind kind = Kind::local;
  std::optional<UrlPattern> remote_url;  // for remote
};

struct GrantEntry {
  ExecutionContext context;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<std::uint64_t> scope;  // a key of the command scope table
};

// An allow list followed by a deny list of scope values.
struct ScopeRecord {
  std::vector<Value> allow;
  std::vector<Value> deny;
  friend bool operator==(const ScopeRecord&, const ScopeRecord&) = default;
};

// A plug-in namespace's permission manifest. The framework keeps the permissions themselves;
// the access check reads only the tables below.
struct PermissionManifest {
  std::string name;
};

using GrantTable = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

// What the framework keeps of scope values a plug-in has already parsed: one slot per command
// scope identifier and one per plug-in with a global scope.
class ScopeCache {
 public:
  explicit ScopeCache(const std::vector<std::uint64_t>& command_ids);

  template <typename T, typename Parse>
  Result<std::shared_ptr<const T>> command(std::uint64_t id, Parse&& parse) {
    return get<T>(command_, id, std::forward<Parse>(parse));
  }
  template <typename T, typename Parse>
  Result<std::shared_ptr<const T>> global(const std::string& plugin, Parse&& parse) {
    return get<T>(global_, plugin, std::forward<Parse>(parse));
  }

  std::size_t command_slot_count() const;
  // Slots that hold a parsed value.
  std::size_t filled_slot_count() const;

 private:
  struct Slot {
    std::shared_ptr<const void> value;
    const std::type_info* type = nullptr;
  };
  template <typename T, typename Map, typename Key, typename Parse>
  Result<std::shared_ptr<const T>> get(Map& map, const Key& key, Parse&& parse) {
    {
      std::lock_guard lock(mutex_);
      auto it = map.find(key);
      if (it != map.end() && it->second.value && *it->second.type == typeid(T))
        return std::static_pointer_cast<const T>(it->second.value);
    }
    // Parsing runs outside the lock; a race parses twice and keeps the first result.
    Result<T> parsed = parse();
    if (!parsed) return fail(parsed.error());
    auto value = std::make_shared<const T>(std::move(*parsed));
    std::lock_guard lock(mutex_);
    Slot& slot = map[key];
    if (!slot.value || *slot.type != typeid(T)) slot = Slot{value, &typeid(T)};
    return std::static_pointer_cast<const T>(slot.value);
  }

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Slot> command_;
  std::map<std::string, Slot, std::less<>> global_;
};

struct AccessAuthority {
  std::map<std::string, PermissionManifest, std::less<>> manifests;
  GrantTable allowed;
  GrantTable denied;
  std::map<std::uint64_t, ScopeRecord> command_scopes;
  std::map<std::string, ScopeRecord, std::less<>> global_scopes;
  std::unique_ptr<ScopeCache> scope_cache;
  bool app_manifest_present = false;
};

// Builds the authority from the manifests and the resolved tables; creates one empty cache slot
// per command scope.
AccessAuthority make_access_authority(std::map<std::string, PermissionManifest, std::less<>> manifests,
                                      bool app_manifest_present, GrantTable allowed, GrantTable denied,
                                      std::map<std::uint64_t, ScopeRecord> command_scopes,
                                      std::map<std::string, ScopeRecord, std::less<>> global_scopes);

// The calling page: local when it is one of the application's own pages (see is_local_page);
// otherwise remote, with its URL.
struct PageOrigin {
  bool local = true;
  std::string url;
};

// How the framework tells the application's own pages: the scheme and host of its embedded-page
// origin, the application's URL (pages beneath it are local) and its custom schemes.
struct LocalPageRules {
  std::string embedded_scheme;
  std::string embedded_host;
  std::optional<std::string> app_url;
  std::vector<std::string> custom_schemes;
};
PageOrigin classify_page(std::string_view page_url, const LocalPageRules& rules);

struct Invocation {
  std::string_view command;  // as invoked, e.g. "plugin:window|hide"
  std::string_view window;   // label of the window hosting the calling webview
  std::string_view webview;  // label of the calling webview
  PageOrigin origin;
};

enum class AccessVerdict {
  application_command,  // not a plug-in command: dispatched without a check
  allowed,              // dispatch to the plug-in with `kept`
  not_allowed,          // "Command {} not allowed by ACL"
  not_found,            // passed the check, but no plug-in of that name: "Command {} not found"
};

struct AccessDecision {
  AccessVerdict verdict = AccessVerdict::not_allowed;
  std::string plugin;                   // for plug-in commands: the name before "|"
  std::vector<const GrantEntry*> kept;  // for allowed: the entries that admitted the call
  std::string message;                  // for not_allowed and not_found
  bool may_run() const noexcept {
    return verdict == AccessVerdict::application_command || verdict == AccessVerdict::allowed;
  }
};

// `plugin_registered` says whether a plug-in of that name is registered with the application.
AccessDecision check_invocation(const AccessAuthority& authority, const Invocation& invocation,
                                const std::function<bool(std::string_view plugin)>& plugin_registered);

// The scope lists a command receives: the allow and deny lists of the records its kept entries
// name, concatenated in the order of the entries.
struct ResolvedScope {
  std::vector<const Value*> allow;
  std::vector<const Value*> deny;
};
ResolvedScope command_scope(const AccessAuthority& authority, const AccessDecision& decision);
// The global scope record of a plug-in (two empty lists when it has none).
ResolvedScope global_scope(const AccessAuthority& authority, std::string_view plugin);

// The parsed fetch scope of an allowed "plugin:http|fetch" invocation; the parsed records are
// cached in the authority. Fails when a scope value is not a valid entry.
Result<HttpFetchScope> http_fetch_scope(const AccessAuthority& authority, const AccessDecision& decision);

}  // namespace vantrel::context
