/*
 * Builds the callbacks and settings that connect the application context and the page table to the
 * framework. run_context_for supplies the windows, the plug-in access check and the asset lookup,
 * while backend_options_for supplies the page policy, the local asset handler and the full window
 * definitions. The callbacks run later, so those that need the context share its ownership, but
 * the asset table is held by plain pointer and must outlive them.
 */
#include "desktop/app_context.hpp"

#include "assets/frontend_assets.hpp"
#include "context/asset_protocol.hpp"
#include "context/asset_scope.hpp"
#include "context/csp.hpp"
#include "runtime/log.hpp"

namespace vantrel::desktop {
namespace {

const log::Logger* logger() { return log::get("app::desktop::app_context"); }

// A directive other than script is mapped to style, so a new kind in the assets enum would need
// its own case here.
std::vector<context::CspHash> convert(const std::vector<assets::CspHash>& hashes) {
  std::vector<context::CspHash> out;
  for (const auto& h : hashes)
    out.push_back({h.directive == assets::CspDirective::script ? context::CspDirectiveKind::script
                                                               : context::CspDirectiveKind::style,
                   h.source});
  return out;
}

}  // namespace

// The returned check holds its own reference to the context, so the access data stays alive as
// long as the check does.
framework::PluginAccessCheck access_check_for(std::shared_ptr<const context::ApplicationContext> app) {
  return [app](const framework::PluginCall& call) -> std::optional<framework::PluginGrant> {
    context::Invocation inv{call.command, call.window_label, call.webview_label,
                            context::PageOrigin{call.local, std::string(call.origin)}};
    // Unknown plug-ins are reported by the framework ("Command {} not found") after the check.
    auto decision = context::check_invocation(app->access, inv, [](std::string_view) { return true; });
    // An empty optional means the call is denied. It differs from a grant with no scope
    // identifiers, which is what an allowed call gets when none of its kept entries names a scope.
    if (decision.verdict != context::AccessVerdict::allowed) return std::nullopt;
    framework::PluginGrant grant;
    for (const auto* entry : decision.kept)
      if (entry->scope) grant.scope_ids.push_back(*entry->scope);
    return grant;
  };
}

// `html` is both input and output: its text is moved into serve_page and replaced by the served
// version. The returned policy belongs to that version, so the two must be sent together; a policy
// from another call may not match the page's nonces.
std::string page_policy_for(const context::ApplicationContext& app, const assets::FrontendAssetTable& table,
                            std::string_view path, std::string& html) {
  const auto& security = app.configuration.app.security;
  std::string configured = security.content_policy.value_or("");
  auto served = context::serve_page(configured, std::move(html), convert(table.csp_hashes(path)), {},
                                    security.keep_policy_as_written);
  html = std::move(served.html);
  return served.policy;
}

framework::RunContext run_context_for(std::shared_ptr<const context::ApplicationContext> app,
                                      const assets::FrontendAssetTable& table) {
  framework::RunContext run;
  run.identifier = app->configuration.identifier;
  // Only the fields WindowSpec is given here travel this way; the complete definitions go through
  // initial_windows in backend_options_for.
  for (const auto& w : app->configuration.app.windows) {
    framework::WindowSpec wanted;
    wanted.label = w.label;
    wanted.url = w.url.value;
    wanted.title = w.title;
    wanted.width = w.width;
    wanted.height = w.height;
    wanted.x = w.x;
    wanted.y = w.y;
    wanted.center = w.center;
    wanted.resizable = w.resizable;
    wanted.visible = w.visible;
    wanted.focus = w.focus;
    wanted.decorations = w.decorations;
    wanted.always_on_top = w.always_on_top;
    wanted.skip_taskbar = w.skip_taskbar;
    wanted.transparent = w.transparent;
    run.windows.push_back(std::move(wanted));
  }
  run.access_check = access_check_for(app);
  // The lambda keeps this pointer, not a copy, so the table must live as long as run.assets can be
  // called.
  const assets::FrontendAssetTable* t = &table;
  run.assets = [t](std::string_view path) -> std::optional<framework::Asset> {
    // The entry gives the content type and get gives the bytes; if either is missing the asset
    // counts as not found.
    const auto* entry = t->find(path);
    if (!entry) return std::nullopt;
    auto bytes = t->get(path);
    if (!bytes) return std::nullopt;
    return framework::Asset{std::string(entry->content_type), std::move(*bytes)};
  };
  // This is the policy as configured, without the per-page nonces and hashes that page_policy_for
  // adds.
  run.content_security_policy = app->configuration.app.security.content_policy.value_or("");
  return run;
}

framework::gtk::LocalAssetAnswer answer_local_asset(const context::AssetScope& scope, std::string_view path,
                                                    std::optional<std::string_view> range) {
  framework::gtk::LocalAssetAnswer answer;
  context::AssetResponse response = context::handle_asset_request(scope, path, range);
  answer.status = response.status;
  answer.headers = response.headers;
  if (!response.body.empty()) {
    auto bytes = response.body.read_all();
    // Status and headers were already copied from the response, so a failed read has to undo both;
    // otherwise a success status would go out with no body.
    if (!bytes) {
      answer.status = 500;
      answer.headers.clear();
      return answer;
    }
    answer.body = std::move(*bytes);
  }
  return answer;
}

framework::gtk::GtkBackendOptions backend_options_for(std::shared_ptr<const context::ApplicationContext> app,
                                                      const assets::FrontendAssetTable& table) {
  framework::gtk::GtkBackendOptions options;
  const assets::FrontendAssetTable* t = &table;
  options.page_policy = [app, t](std::string_view path, std::string& html) {
    return page_policy_for(*app, *t, path, html);
  };
  auto folders = context::user_folders_from_environment(app->configuration.identifier);
  // Built once from the folders found now and shared with the handler below, so later changes to
  // the environment do not alter which paths are allowed.
  auto scope = std::make_shared<context::AssetScope>(
      context::AssetScope::build(app->configuration.app.security.asset_protocol.scope,
                                 app->configuration.app.security.asset_protocol.deny, folders));
  logger()->debug("The asset scope has {} patterns", scope->allow_patterns().size());
  options.local_asset = [scope](std::string_view path, std::optional<std::string_view> range) {
    return answer_local_asset(*scope, path, range);
  };
  // The configured windows are copied, so the options do not depend on the context for them.
  options.initial_windows = app->configuration.app.windows;
  options.application_name = app->configuration.product_name.value_or("Vantrel");
  return options;
}

}  // namespace vantrel::desktop
