// The record built from this build's configuration: identity, window, plug-in settings, package,
// icon, access tables; and the start-up failure path.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "context/base64.hpp"
#include "context/context.hpp"
#include "vantrel/build_config.hpp"

namespace vantrel::context {
namespace {

// Built on first use and then shared read-only by the tests here. Those that need other input
// build their own record.
const ApplicationContext& ctx() {
  static const ApplicationContext c = inner({});
  return c;
}

// The package part of the record has to repeat the configuration's name and version, so a version
// change must reach both, and the literals here as well.
TEST(ApplicationContext, IdentityAndPackageDescribeVersion1215) {
  const auto& c = ctx();
  EXPECT_EQ(c.configuration.product_name, "Vantrel");
  EXPECT_EQ(c.configuration.version, "1.2.15");
  EXPECT_EQ(c.configuration.identifier, "com.vantrel");
  EXPECT_EQ(app_identifier(c), "com.vantrel");
  EXPECT_FALSE(c.configuration.schema.has_value());
  EXPECT_FALSE(c.configuration.main_executable_name.has_value());

  EXPECT_EQ(c.package.name, *c.configuration.product_name);
  // The last two parts of the version are empty, and to_string must then add no separators for
  // them, or the text would not equal the configured "1.2.15".
  EXPECT_EQ(c.package.version, (runtime::Version{1, 2, 15, "", ""}));
  EXPECT_EQ(c.package.version.to_string(), *c.configuration.version);
  EXPECT_EQ(c.package.description, "Vantrel Desktop");
  EXPECT_EQ(c.package.code_name, "vantrel");
  EXPECT_FALSE(c.package.authors.empty());

  EXPECT_EQ(build_config::kAppIdentifier, "com.vantrel");
  // Compares the constant with the macro handed to the compiler, so the two cannot drift apart
  // unnoticed.
  EXPECT_EQ(build_config::kAppVersion, VANTREL_VERSION);
}

TEST(ApplicationContext, ImagesScriptsAndAssets) {
  const auto& c = ctx();
  EXPECT_FALSE(c.application_icon.has_value());
  EXPECT_FALSE(c.tray_image.has_value());
  EXPECT_FALSE(c.plugin_scripts.has_value());
  ASSERT_TRUE(c.window_icon.has_value());
  EXPECT_EQ(c.window_icon->width, 32u);
  EXPECT_EQ(c.window_icon->height, 32u);
  // 32 * 32 pixels of 4 bytes make 4096. This is an ASSERT because the alpha checks below index
  // into the buffer.
  ASSERT_EQ(c.window_icon->rgba.size(), 4096u);
  // Referenced, not copied: every context points at the same constant pixels.
  EXPECT_EQ(c.window_icon->rgba.data(), generated_tables().window_icon.data());
  // The artwork is opaque in the middle and transparent in the rounded corner.
  auto alpha = [&](int x, int y) { return c.window_icon->rgba[(y * 32 + x) * 4 + 3]; };
  // Alpha is the fourth byte of a pixel. For x = 16, y = 4 the index is (4 * 32 + 16) * 4 + 3 =
  // 579, and for the corner it is 3.
  EXPECT_EQ(alpha(16, 4), 255);
  EXPECT_EQ(alpha(0, 0), 0);

  EXPECT_FALSE(c.configuration.app.global_script_object);
}

TEST(ApplicationContext, AssetTableComesBackUnchanged) {
  // The table holds spans, which do not own their bytes. Being static, the array outlives any
  // record that refers to it.
  static const std::uint8_t page[] = {1, 2, 3};
  EmbeddedAssets assets;
  assets.files.emplace("/index.html", std::span<const std::uint8_t>(page));
  assets.global_hashes.push_back({CspDirectiveKind::script, "'sha256-abc'"});
  assets.page_hashes["/index.html"].push_back({CspDirectiveKind::style, "'sha256-def'"});
  // The copy must be taken before the move below, which leaves the original in an unspecified
  // state.
  EmbeddedAssets copy = assets;
  ApplicationContext c = inner(std::move(assets));
  ASSERT_NE(c.assets, nullptr);
  EXPECT_EQ(c.assets->files.size(), 1u);
  // Compares addresses, not contents: the span must still point at the caller's array after
  // passing through inner.
  EXPECT_EQ(c.assets->files.at("/index.html").data(), page);
  EXPECT_EQ(c.assets->global_hashes, copy.global_hashes);
  EXPECT_EQ(c.assets->page_hashes, copy.page_hashes);
}

// Pins each window setting that the program starts with. The size check is an ASSERT because
// windows[0] is read straight after it.
TEST(ApplicationContext, MainWindowIsTheOnlyConfiguredWindow) {
  const auto& windows = ctx().configuration.app.windows;
  ASSERT_EQ(windows.size(), 1u);
  const WindowConfig& w = windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, (WebviewUrl{WebviewUrl::Kind::app, "index.html"}));
  EXPECT_EQ(w.title, "Vantrel");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.x.has_value());
  // The flags are joined in one expression, so a failure shows that one of them is off but not
  // which. The same holds for the group expected to be off.
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.focus && w.focusable && w.visible && w.decorations && w.shadow && w.drag_drop_enabled);
  EXPECT_FALSE(w.fullscreen || w.transparent || w.maximized || w.always_on_top || w.content_protected);
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::visible);
  EXPECT_FALSE(w.hidden_title);
  // Unset is not the same as false here: the configuration makes no choice about the developer
  // tools.
  EXPECT_FALSE(w.devtools.has_value());
  EXPECT_FALSE(w.incognito);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_TRUE(w.allow_link_preview);
  EXPECT_EQ(w.scroll_bar_style, ScrollBarStyle::default_style);
}

TEST(ApplicationContext, SecurityBuildAndBundleSections) {
  const auto& c = ctx().configuration;
  const auto& s = c.app.security;
  // Compared as a list, so the order counts as well as the names.
  EXPECT_EQ(s.capabilities, (std::vector<std::string>{"default", "desktop-default", "hud", "vantrel-api",
                                                       "macos-capability", "windows-capability"}));
  // $DATA/** is left out: it would reach every application's data, this program's database included.
  EXPECT_EQ(s.asset_protocol.scope, (std::vector<std::string>{"$APPDATA/**", "$DOCUMENT/**", "$CACHE/**"}));
  // The scope list is present although this flag is off. The asset tests build their scope from
  // the list alone and do not look at the flag.
  EXPECT_FALSE(s.asset_protocol.enabled);
  EXPECT_FALSE(s.dev_content_policy.has_value());
  EXPECT_FALSE(s.freeze_prototype);
  // Were this set, serve_page would send the policy and the page as written, with no nonces or
  // hashes added.
  EXPECT_FALSE(s.keep_policy_as_written.all);
  EXPECT_FALSE(s.isolation_folder.has_value());

  ASSERT_TRUE(c.build.dev_server_url.has_value());
  EXPECT_EQ(c.build.dev_server_url->scheme, "http");
  EXPECT_EQ(c.build.dev_server_url->host, "localhost");
  // The port is kept as text and not as a number.
  EXPECT_EQ(c.build.dev_server_url->port, "1425");
  EXPECT_EQ(c.build.dev_server_url->path, "/");
  EXPECT_EQ(c.build.front_end_folder, "../dist");
  EXPECT_TRUE(c.build.watch_folders.empty());

  EXPECT_EQ(c.bundle.external_programs, (std::vector<std::string>{"binaries/ffmpeg", "binaries/ffprobe"}));
  EXPECT_EQ(c.bundle.icon_files.size(), 5u);
  EXPECT_EQ(c.bundle.icon_files.front(), "icons/32x32.png");
  EXPECT_EQ(c.bundle.licence_file, "../LICENSE");
  EXPECT_EQ(c.bundle.android.min_sdk_version, 24u);
  EXPECT_TRUE(c.bundle.active);
  EXPECT_FALSE(c.bundle.updater_artifacts);
}

// The settings are an ordered list of pairs, so positions are checked as well as names. The size
// is asserted first because the entries are then indexed.
TEST(ApplicationContext, PluginSettings) {
  const auto& c = ctx().configuration;
  ASSERT_EQ(c.plugins.size(), 4u);
  EXPECT_EQ(c.plugins[0].first, "dialog");
  EXPECT_EQ(c.plugins[1].first, "http");
  EXPECT_EQ(c.plugins[2].first, "shell");
  EXPECT_EQ(c.plugins[3].first, "updater");
  // A plug-in that is listed with null settings yields a pointer to a null value, while "fs",
  // which is not listed, yields nullptr. A caller has to test the pointer before it looks at the
  // value.
  EXPECT_TRUE(c.plugin_settings("dialog")->is_null());
  EXPECT_TRUE(c.plugin_settings("http")->is_null());
  ASSERT_TRUE(c.plugin_settings("shell")->is_map());
  EXPECT_TRUE(c.plugin_settings("shell")->as_map().empty());
  EXPECT_EQ(c.plugin_settings("fs"), nullptr);

  const Value* updater = c.plugin_settings("updater");
  ASSERT_TRUE(updater->is_map());
  // Exactly two entries, in the order written. The ASSERT guards the indexing that follows.
  ASSERT_EQ(updater->as_map().size(), 2u);
  EXPECT_EQ(updater->as_map()[0].first, "endpoints");
  EXPECT_EQ(updater->as_map()[1].first, "pubkey");
  const auto& endpoints = updater->find("endpoints")->as_list();
  ASSERT_EQ(endpoints.size(), 1u);
  // The endpoint is compared with the build's own constant, and the two checks after it fix its
  // scheme and file name whatever host the build uses.
  EXPECT_EQ(endpoints[0].as_string(), build_config::kUpdaterEndpoint);
  EXPECT_TRUE(endpoints[0].as_string().starts_with("https://"));
  EXPECT_TRUE(endpoints[0].as_string().ends_with("/latest.json"));

  const std::string& pubkey = updater->find("pubkey")->as_string();
  EXPECT_EQ(pubkey, build_config::kUpdaterPubkey);
  // 152 base64 characters are 38 groups of four, so they decode to at most 114 bytes.
  EXPECT_EQ(pubkey.size(), 152u);
  // The setting is the text of a whole minisign key file, encoded once more as base64. Decoding it
  // must therefore give the file's comment line first, and not raw key bytes.
  auto file = base64_decode(pubkey);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(std::string(file->begin(), file->end()).starts_with("untrusted comment: minisign public key "));
}

// Guards the generated access tables as a whole, so adding or removing a permission changes these
// numbers and they have to be worked out again.
TEST(ApplicationContext, AccessTableCounts) {
  const AccessAuthority& a = ctx().access;
  std::vector<std::string> manifests;
  for (const auto& [name, m] : a.manifests) manifests.push_back(name);
  EXPECT_EQ(manifests, (std::vector<std::string>{"autostart", "core", "core:app", "core:event", "core:image",
                                                 "core:menu", "core:path", "core:resources", "core:tray",
                                                 "core:webview", "core:window", "dialog", "fs", "global-shortcut",
                                                 "http", "notification", "os", "process", "shell", "updater"}));
  EXPECT_EQ(a.allowed.size(), 145u);
  std::size_t entries = 0;
  // Maps a list length to the number of commands whose list has that length.
  std::map<std::size_t, int> by_length;
  for (const auto& [key, list] : a.allowed) {
    entries += list.size();
    ++by_length[list.size()];
    for (const auto& e : list) {
      // Each grant is for local content and names its windows, never webviews. The key is printed
      // to show which command breaks the rule.
      EXPECT_EQ(e.context.kind, ExecutionContext::Kind::local) << key;
      EXPECT_TRUE(e.webviews.empty()) << key;
      EXPECT_FALSE(e.windows.empty()) << key;
    }
  }
  EXPECT_EQ(entries, 517u);
  // The histogram agrees with both totals: 11 + 16 + 17 + 93 + 5 + 3 = 145 commands, and 11*1 +
  // 16*2 + 17*3 + 93*4 + 5*6 + 3*7 = 517 entries.
  EXPECT_EQ(by_length, (std::map<std::size_t, int>{{1, 11}, {2, 16}, {3, 17}, {4, 93}, {6, 5}, {7, 3}}));
  EXPECT_TRUE(a.denied.empty());
  EXPECT_FALSE(a.app_manifest_present);

  ASSERT_EQ(a.command_scopes.size(), 5u);
  std::uint64_t id = 1;
  // The ids must run 1, 2, 3, 4, 5 without a gap, in the order in which the table is walked.
  // Entries refer to their scope record by this id.
  for (const auto& [key, record] : a.command_scopes) EXPECT_EQ(key, id++);
  ASSERT_EQ(a.global_scopes.size(), 1u);
  // "fs" has a global scope record, but an empty one. at() throws if the record is missing, which
  // also fails the test.
  EXPECT_TRUE(a.global_scopes.at("fs").allow.empty());
  EXPECT_TRUE(a.global_scopes.at("fs").deny.empty());
  ASSERT_NE(a.scope_cache, nullptr);
  // The cache has one slot for each of the five command scope records.
  EXPECT_EQ(a.scope_cache->command_slot_count(), 5u);
}

TEST(ApplicationContext, ScopedGrantEntriesAndTheirRecords) {
  const AccessAuthority& a = ctx().access;
  // Maps a command to the length of its entry list and the id of its scope record. For fetch that
  // is 7 entries and record 1.
  const std::map<std::string, std::pair<std::size_t, std::uint64_t>> expected = {
      {"plugin:http|fetch", {7, 1}},       {"plugin:http|fetch_cancel", {4, 2}},
      {"plugin:http|fetch_send", {7, 3}},  {"plugin:http|fetch_read_body", {7, 4}},
      {"plugin:http|fetch_cancel_body", {4, 5}}};
  std::size_t scoped = 0;
  for (const auto& [key, list] : a.allowed)
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i].scope) continue;
      ++scoped;
      // Stops here for a command that is not in the table, because at() below would throw.
      ASSERT_TRUE(expected.contains(key)) << key;
      EXPECT_EQ(list.size(), expected.at(key).first) << key;
      // Checks the position: with 7 entries for fetch, the scoped one must be at index 6.
      EXPECT_EQ(i + 1, list.size()) << key << ": the scoped entry is the last";
      EXPECT_EQ(*list[i].scope, expected.at(key).second) << key;
      ASSERT_EQ(list[i].windows.size(), 1u);
      EXPECT_EQ(list[i].windows[0].text(), "main");
    }
  // A scoped entry must be the last of its list, so a command can have no more than one. Five in
  // total therefore means that each of the five expected commands was found.
  EXPECT_EQ(scoped, 5u);

  // Taken from the build's host constants, so the check follows a build that is set up with other
  // hosts.
  const std::string eu = "https://" + std::string(build_config::kApiEuHost) + "/*";
  const std::string us = "https://" + std::string(build_config::kApiUsHost) + "/*";
  // The five records are separate but carry the same two addresses, in this order, and deny
  // nothing.
  for (const auto& [id, record] : a.command_scopes) {
    ASSERT_EQ(record.allow.size(), 2u);
    EXPECT_EQ(record.allow[0].find("url")->as_string(), eu);
    EXPECT_EQ(record.allow[1].find("url")->as_string(), us);
    EXPECT_TRUE(record.deny.empty());
  }
}

// ---- a broken context ends the process before any window ----

TEST(ApplicationContextDeathTest, AConstantThatDoesNotParseEndsTheProcessWith101) {
  // In this style the child process runs the test program afresh up to the death statement, and
  // does not carry on from a fork in the middle, which is unreliable once threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*breaks)(GeneratedTables&);
    const char* complaint;
  };
  // Each complaint is a regular expression matched against the child's error output, hence the
  // escaped bracket in the last row. Version "1.2" lacks its third number, the URL lacks the colon
  // after its scheme, and the pattern has a bracket that is never closed.
  const Case cases[] = {
      {"version", [](GeneratedTables& t) { t.version = "1.2"; }, "package version: invalid version `1.2`"},
      {"dev url", [](GeneratedTables& t) { t.dev_server_url = "http//localhost"; }, "development server URL"},
      {"label pattern", [](GeneratedTables& t) { t.allowed[0].entries[0].windows = {"ma[in"}; },
       "invalid glob pattern `ma\\[in`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a new copy of the tables, so that a single constant is broken at a
    // time.
    GeneratedTables tables = generated_tables();
    c.breaks(tables);
    // The statement runs in a child process, so the exit does not end the test program. Both the
    // code 101 and the message must match.
    EXPECT_EXIT(build_on_context_thread([&] { return build_context(tables, {}); }), testing::ExitedWithCode(101),
                c.complaint);
  }
}

// The success side of the same start-up path: good tables must come back to the caller, with the
// same 145 commands as the shared record.
TEST(ApplicationContext, TheStartUpThreadHandsBackTheRecord) {
  ApplicationContext c = build_context_or_exit({});
  EXPECT_EQ(c.configuration.identifier, "com.vantrel");
  EXPECT_EQ(c.access.allowed.size(), 145u);
}

}  // namespace
}  // namespace vantrel::context
