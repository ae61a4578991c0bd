#pragma once
// Turns the generated application context and the embedded page table into what the GTK backend
// runs with: the windows of the configuration, the plug-in access check over the access
// authority, the page server with its content security policy, and the local asset scheme.

#include <memory>

#include "context/asset_scope.hpp"
#include "context/context.hpp"
#include "framework/backend.hpp"
#include "framework/gtk/gtk_backend.hpp"

namespace vantrel::assets {
class FrontendAssetTable;
}

namespace vantrel::desktop {

// The access check of the capability sets: a plug-in call runs only when the authority allows it
// for the calling window; the grant carries the scope identifiers of the kept entries.
framework::PluginAccessCheck access_check_for(std::shared_ptr<const context::ApplicationContext> app);

// The page policy for one HTML page: the configured policy with the page's nonces and the
// hashes of the asset table (the script hash), as the page server sends it.
std::string page_policy_for(const context::ApplicationContext& app, const assets::FrontendAssetTable& table,
                            std::string_view path, std::string& html);

// What the program runs: windows, access check, embedded assets, policy.
framework::RunContext run_context_for(std::shared_ptr<const context::ApplicationContext> app,
                                      const assets::FrontendAssetTable& table);

// The backend options: page policy, local asset scheme (scope of the configuration over the
// user's folders), the configured windows with their full definitions.
framework::gtk::GtkBackendOptions backend_options_for(std::shared_ptr<const context::ApplicationContext> app,
                                                      const assets::FrontendAssetTable& table);

// The local asset scheme's answer through the asset handler (body read into memory).
framework::gtk::LocalAssetAnswer answer_local_asset(const context::AssetScope& scope, std::string_view path,
                                                    std::optional<std::string_view> range);

}  // namespace vantrel::desktop
