/*
 * Decides whether a page may run a command and gathers the scope values that apply to it. A page's
 * URL is first classified as local or remote; check_invocation then tests command, origin and
 * labels against the denied and allowed tables and keeps the grants that match. The scope
 * functions start from those kept grants, or from a plugin name, and look up their records in the
 * same authority. Decisions and resolved scopes hold pointers into the authority, so it must
 * outlive them and its tables must not change meanwhile.
 */
#include "context/access.hpp"

#include <fmt/core.h>

namespace vantrel::context {

// Creates an empty slot for each command scope up front; a repeated id is ignored by emplace, so
// ids {3, 3, 5} give two slots.
ScopeCache::ScopeCache(const std::vector<std::uint64_t>& command_ids) {
  for (auto id : command_ids) command_.emplace(id, Slot{});
}

std::size_t ScopeCache::command_slot_count() const {
  std::lock_guard lock(mutex_);
  return command_.size();
}

// Counts the slots that hold a value, command and global together, under one lock so that both
// maps are seen at the same moment.
std::size_t ScopeCache::filled_slot_count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, slot] : command_) n += slot.value ? 1 : 0;
  for (const auto& [name, slot] : global_) n += slot.value ? 1 : 0;
  return n;
}

AccessAuthority make_access_authority(std::map<std::string, PermissionManifest, std::less<>> manifests,
                                      bool app_manifest_present, GrantTable allowed, GrantTable denied,
                                      std::map<std::uint64_t, ScopeRecord> command_scopes,
                                      std::map<std::string, ScopeRecord, std::less<>> global_scopes) {
  AccessAuthority a;
  a.manifests = std::move(manifests);
  a.allowed = std::move(allowed);
  a.denied = std::move(denied);
  std::vector<std::uint64_t> ids;
  // The ids must be collected before command_scopes is moved away on the next line, or the cache
  // would start without its slots.
  for (const auto& [id, record] : command_scopes) ids.push_back(id);
  a.command_scopes = std::move(command_scopes);
  a.global_scopes = std::move(global_scopes);
  a.scope_cache = std::make_unique<ScopeCache>(ids);
  a.app_manifest_present = app_manifest_present;
  return a;
}

PageOrigin classify_page(std::string_view page_url, const LocalPageRules& rules) {
  PageOrigin origin{false, std::string(page_url)};
  auto parsed = parse_url(page_url);
  // A URL that does not parse stays non-local but keeps its text.
  if (!parsed) return origin;
  // An empty embedded_scheme switches this rule off. The three rules are alternatives: one match
  // is enough, and none takes the local mark back.
  if (!rules.embedded_scheme.empty() && parsed->scheme == rules.embedded_scheme && parsed->host == rules.embedded_host)
    origin.local = true;
  // The empty check matters because every string starts with the empty string, which would make
  // each page local.
  if (rules.app_url && !rules.app_url->empty() && page_url.starts_with(*rules.app_url)) origin.local = true;
  for (const auto& scheme : rules.custom_schemes)
    if (parsed->scheme == scheme) origin.local = true;
  return origin;
}

namespace {

// Local and remote grants exclude each other: a local page is never matched by a remote pattern,
// and a remote context without a pattern matches nothing.
bool context_matches(const ExecutionContext& context, const PageOrigin& origin) {
  if (context.kind == ExecutionContext::Kind::local) return origin.local;
  if (origin.local || !context.remote_url) return false;
  auto url = parse_url(origin.url);
  return url && context.remote_url->test(*url);
}

// An empty pattern list matches no label, so a grant must name its windows or webviews.
bool any_label_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  for (const auto& p : patterns)
    if (p.matches(label)) return true;
  return false;
}

}  // namespace

AccessDecision check_invocation(const AccessAuthority& authority, const Invocation& invocation,
                                const std::function<bool(std::string_view plugin)>& plugin_registered) {
  AccessDecision d;
  std::string_view command = invocation.command;
  static constexpr std::string_view kPrefix = "plugin:";
  // Without an application manifest, commands outside the plugin namespace skip the tables
  // altogether and get a verdict of their own.
  if (!command.starts_with(kPrefix) && !authority.app_manifest_present) {
    d.verdict = AccessVerdict::application_command;
    return d;
  }
  // For "plugin:http|fetch" the rest is "http|fetch" and the plugin "http"; without a '|' the
  // whole rest is the name. The min keeps substr in range, as it throws when the start lies past
  // the end, for instance with a five-letter command.
  std::string_view rest = command.substr(std::min(command.size(), kPrefix.size()));
  d.plugin = std::string(rest.substr(0, rest.find('|')));
  // Answered before either table is read, so kept stays empty and command_scope yields nothing for
  // it.
  if (command == kChannelFetchCommand) {
    d.verdict = AccessVerdict::allowed;
    return d;
  }
  auto refuse = [&] {
    d.verdict = AccessVerdict::not_allowed;
    d.kept.clear();
    d.message = fmt::format("Command {} not allowed by ACL", command);
    return d;
  };
  // A denial wins over any grant and looks at the command name alone, not at origin, window or
  // webview.
  if (authority.denied.find(command) != authority.denied.end()) return refuse();
  auto it = authority.allowed.find(command);
  if (it == authority.allowed.end()) return refuse();
  for (const GrantEntry& entry : it->second) {
    if (!context_matches(entry.context, invocation.origin)) continue;
    // The webview or the window label is enough; the origin must match in either case.
    if (any_label_matches(entry.webviews, invocation.webview) || any_label_matches(entry.windows, invocation.window))
      d.kept.push_back(&entry);
  }
  if (d.kept.empty()) return refuse();
  // Checked last, so a caller without a grant is told "not allowed" whether or not the plugin
  // exists. An empty callback counts as not registered.
  if (!plugin_registered || !plugin_registered(d.plugin)) {
    d.verdict = AccessVerdict::not_found;
    d.kept.clear();
    d.message = fmt::format("Command {} not found", command);
    return d;
  }
  d.verdict = AccessVerdict::allowed;
  return d;
}

// Merges the scopes of the kept grants in their order. Grants without a scope or with an unknown
// id add nothing, and two grants sharing a scope add its values twice.
ResolvedScope command_scope(const AccessAuthority& authority, const AccessDecision& decision) {
  ResolvedScope out;
  for (const GrantEntry* entry : decision.kept) {
    if (!entry->scope) continue;
    auto it = authority.command_scopes.find(*entry->scope);
    if (it == authority.command_scopes.end()) continue;
    for (const auto& v : it->second.allow) out.allow.push_back(&v);
    for (const auto& v : it->second.deny) out.deny.push_back(&v);
  }
  return out;
}

ResolvedScope global_scope(const AccessAuthority& authority, std::string_view plugin) {
  ResolvedScope out;
  auto it = authority.global_scopes.find(plugin);
  if (it == authority.global_scopes.end()) return out;
  for (const auto& v : it->second.allow) out.allow.push_back(&v);
  for (const auto& v : it->second.deny) out.deny.push_back(&v);
  return out;
}

// Any scope that fails to parse fails the whole call, so no partly built scope is returned. It
// needs the scope_cache that make_access_authority sets up.
Result<HttpFetchScope> http_fetch_scope(const AccessAuthority& authority, const AccessDecision& decision) {
  HttpFetchScope scope;
  for (const GrantEntry* entry : decision.kept) {
    if (!entry->scope) continue;
    auto it = authority.command_scopes.find(*entry->scope);
    if (it == authority.command_scopes.end()) continue;
    const ScopeRecord& record = it->second;
    auto parsed = authority.scope_cache->command<HttpScopeList>(
        *entry->scope, [&] { return parse_http_scope_list(record.allow, record.deny); });
    if (!parsed) return fail(parsed.error());
    scope.command.push_back(std::move(*parsed));
  }
  // The global part is looked up under the fixed name "http", not under decision.plugin; with no
  // such record scope.global keeps its default.
  auto g = authority.global_scopes.find(std::string_view("http"));
  if (g != authority.global_scopes.end()) {
    const ScopeRecord& record = g->second;
    auto parsed = authority.scope_cache->global<HttpScopeList>(
        "http", [&] { return parse_http_scope_list(record.allow, record.deny); });
    if (!parsed) return fail(parsed.error());
    scope.global = std::move(*parsed);
  }
  return scope;
}

}  // namespace vantrel::context
