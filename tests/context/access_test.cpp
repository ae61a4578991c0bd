// The access check over this build's grant table: (key, window, origin) decisions with their exact
// messages, and what each window may invoke.

#include <gtest/gtest.h>

#include <set>

#include "context/access.hpp"
#include "context/context.hpp"

namespace vantrel::context {
namespace {

// The context is built on first use and kept for the whole run, so the returned reference stays
// valid and the tests share one grant table.
const AccessAuthority& authority() {
  static const ApplicationContext c = inner({});
  return c.access;
}

// The plug-ins the shell registers (no file-system plug-in).
bool registered(std::string_view plugin) {
  // Being registered is a separate question from being granted. "fs" is absent here although
  // "main" has a grant for it, which is how the table below reaches the not_found verdict.
  static const std::set<std::string_view> kPlugins = {"app",   "dialog", "event",  "global-shortcut", "http",
                                                      "image", "menu",   "notification", "os",  "path",
                                                      "process", "resources", "shell", "tray", "updater",
                                                      "webview", "window"};
  return kPlugins.contains(plugin);
}

// The flag decides whether a page counts as local in these checks; how it is worked out from a URL
// is tested separately under PageOrigins.
const PageOrigin kLocal{true, "vantrel://localhost/index.html"};
const PageOrigin kRemote{false, "https://evil.example.com/"};

// The same label serves as window and webview, as for a window with a single page. Tests that need
// them to differ build the invocation themselves.
AccessDecision check(std::string_view key, std::string_view window, const PageOrigin& origin = kLocal) {
  return check_invocation(authority(), Invocation{key, window, window, origin}, registered);
}

// Each row gives a key, a window and a page with the exact verdict. The grant is looked at before
// the registration: for "plugin:fs|read_file", "hud" gets "not allowed by ACL", and only "main",
// which holds the grant, learns that the command is "not found".
TEST(Grants, DecisionTable) {
  struct Case {
    std::string_view key;
    std::string_view window;
    PageOrigin origin;
    AccessVerdict verdict;
    std::string_view message;
  };
  const auto ok = AccessVerdict::allowed;
  const auto acl = AccessVerdict::not_allowed;
  const Case cases[] = {
      {"plugin:window|hide", "hud", kLocal, ok, ""},
      {"plugin:window|show", "hud", kLocal, ok, ""},
      {"plugin:window|create", "hud", kLocal, acl, "Command plugin:window|create not allowed by ACL"},
      {"plugin:window|create", "main", kLocal, ok, ""},
      {"plugin:os|platform", "main", kLocal, ok, ""},
      {"plugin:os|platform", "overlay", kLocal, acl, "Command plugin:os|platform not allowed by ACL"},
      {"plugin:os|platform", "hud", kLocal, acl, "Command plugin:os|platform not allowed by ACL"},
      {"plugin:updater|check", "main", kLocal, ok, ""},
      {"plugin:updater|check", "hud", kLocal, acl, "Command plugin:updater|check not allowed by ACL"},
      {"plugin:process|restart", "main", kLocal, ok, ""},
      {"plugin:process|restart", "overlay", kLocal, ok, ""},
      {"plugin:process|restart", "hud", kLocal, acl, "Command plugin:process|restart not allowed by ACL"},
      {"plugin:webview|create_webview_window", "hud", kLocal, acl,
       "Command plugin:webview|create_webview_window not allowed by ACL"},
      {"plugin:event|listen", "hud", kLocal, ok, ""},
      {"plugin:http|fetch", "hud", kLocal, acl, "Command plugin:http|fetch not allowed by ACL"},
      // Window commands outside the table are refused everywhere, "main" included.
      {"plugin:window|close", "main", kLocal, acl, "Command plugin:window|close not allowed by ACL"},
      {"plugin:window|set_title", "main", kLocal, acl, "Command plugin:window|set_title not allowed by ACL"},
      // Keys compare exactly.
      {"plugin:window|Hide", "main", kLocal, acl, "Command plugin:window|Hide not allowed by ACL"},
      {"plugin:autostart|enable", "main", kLocal, acl, "Command plugin:autostart|enable not allowed by ACL"},
      // A window under any other label may invoke no plug-in command.
      {"plugin:window|hide", "settings", kLocal, acl, "Command plugin:window|hide not allowed by ACL"},
      {"plugin:window|hide", "Main", kLocal, acl, "Command plugin:window|hide not allowed by ACL"},
      // A remote page may invoke no plug-in command, in any window.
      {"plugin:window|hide", "main", kRemote, acl, "Command plugin:window|hide not allowed by ACL"},
      {"plugin:app|version", "hud", kRemote, acl, "Command plugin:app|version not allowed by ACL"},
      // Allowed, but the shell registers no file-system plug-in.
      {"plugin:fs|read_file", "main", kLocal, AccessVerdict::not_found, "Command plugin:fs|read_file not found"},
      {"plugin:fs|read_file", "hud", kLocal, acl, "Command plugin:fs|read_file not allowed by ACL"},
      // Application commands bypass the check, from every window and page.
      {"stop_screen_recording", "hud", kLocal, AccessVerdict::application_command, ""},
      {"get_app_info_command", "settings", kRemote, AccessVerdict::application_command, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " from " + std::string(c.window) + (c.origin.local ? " (local)" : " (remote)"));
    AccessDecision d = check(c.key, c.window, c.origin);
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.message, c.message);
    // Two verdicts let a command run: a matching grant, or being an application command, which
    // needs none.
    EXPECT_EQ(d.may_run(), c.verdict == ok || c.verdict == AccessVerdict::application_command);
    // Kept entries go with the allowed verdict only. They are empty even for not_found, where a
    // grant did match but no plug-in is there to use it.
    if (c.verdict == ok) EXPECT_FALSE(d.kept.empty());
    else EXPECT_TRUE(d.kept.empty());
  }
}

TEST(Grants, KeptEntriesAreThoseNamingTheWindow) {
  // "plugin:process|restart" holds four identical main+overlay entries: all are kept, and the
  // decision is the same as with one.
  AccessDecision d = check("plugin:process|restart", "main");
  EXPECT_EQ(d.kept.size(), 4u);
  // "plugin:event|emit": main; main; main+overlay; hud; hud; main+overlay.
  EXPECT_EQ(check("plugin:event|emit", "main").kept.size(), 4u);
  // Only the two entries for "hud" count here, while "main" above gets its own two plus the two it
  // shares with "overlay".
  EXPECT_EQ(check("plugin:event|emit", "hud").kept.size(), 2u);
  EXPECT_EQ(check("plugin:event|emit", "overlay").kept.size(), 2u);
  // The table names windows only: the webview's label alone admits nothing.
  AccessDecision by_webview =
      check_invocation(authority(), Invocation{"plugin:window|hide", "other", "hud", kLocal}, registered);
  EXPECT_EQ(by_webview.verdict, AccessVerdict::not_allowed);
}

// Pins the size of each window's grants. A change to the table that widens or narrows them shows
// up here, even for keys that no row of the decision table mentions.
TEST(Grants, WhatEachWindowMayInvoke) {
  std::map<std::string, std::size_t> counts;
  std::set<std::string> hud_plugins;
  for (const char* window : {"main", "overlay", "hud", "dashboard"})
    for (const auto& [key, entries] : authority().allowed) {
      // Every plug-in is taken as registered, so the counts reflect the grants alone and include
      // the file-system commands.
      auto d = check_invocation(authority(), Invocation{key, window, window, kLocal}, [](std::string_view) { return true; });
      if (d.verdict != AccessVerdict::allowed) continue;
      ++counts[window];
      // Collected by plug-in name, since for this window the set of reachable plug-ins matters
      // more than the single commands.
      if (std::string_view(window) == "hud") hud_plugins.insert(d.plugin);
    }
  EXPECT_EQ(counts["main"], 145u);
  EXPECT_EQ(counts["overlay"], 138u);
  EXPECT_EQ(counts["hud"], 91u);
  // A label that no grant names gets nothing, not some default set.
  EXPECT_EQ(counts["dashboard"], 0u);
  EXPECT_EQ(hud_plugins, (std::set<std::string>{"app", "event", "image", "menu", "path", "resources", "tray",
                                                "webview", "window"}));
}

TEST(Grants, PageOrigins) {
  // The application's own scheme and host, no development address yet, and one further scheme
  // whose pages count as local.
  LocalPageRules rules{"vantrel", "localhost", std::nullopt, {"asset"}};
  EXPECT_TRUE(classify_page("vantrel://localhost/index.html#hud", rules).local);
  // The scheme alone is not enough: under the application's scheme the host must match too.
  EXPECT_FALSE(classify_page("vantrel://elsewhere/index.html", rules).local);
  EXPECT_TRUE(classify_page("asset://localhost/x", rules).local);
  EXPECT_FALSE(classify_page("https://example.com/", rules).local);
  // Text that does not parse as a URL counts as remote, the side with fewer rights, and raises no
  // error.
  EXPECT_FALSE(classify_page("not a url", rules).local);
  rules.app_url = "http://localhost:1425/";
  EXPECT_TRUE(classify_page("http://localhost:1425/index.html", rules).local);
  // Once an application address is set, the port is part of the comparison: 1425 is local, 1426 on
  // the same host is not.
  EXPECT_FALSE(classify_page("http://localhost:1426/index.html", rules).local);
}

// Uses a small table built by hand to reach cases such as remote entries, denials and webview
// patterns, each under a key of its own.
TEST(Grants, RemoteEntriesAdmitOnlyPagesTheirPatternAccepts) {
  GrantTable allowed;
  GrantEntry remote;
  // A remote entry needs both parts to match: the page's address against the pattern and the
  // window against "main".
  remote.context.kind = ExecutionContext::Kind::remote;
  remote.context.remote_url = *UrlPattern::parse("https://docs.example.com/*");
  remote.windows.push_back(*GlobPattern::parse("main"));
  allowed["plugin:os|arch"].push_back(std::move(remote));
  GrantTable denied;
  // This denial names no window, yet it must win over the allowed entry for "main" added next
  // under the same key.
  denied["plugin:os|locale"].push_back(GrantEntry{});
  allowed["plugin:os|locale"].push_back(GrantEntry{{}, {*GlobPattern::parse("main")}, {}, std::nullopt});
  GrantEntry by_webview;
  // The pattern is for webview labels and no window is listed, so the webview's label alone has to
  // carry the match.
  by_webview.webviews.push_back(*GlobPattern::parse("panel-*"));
  allowed["plugin:os|family"].push_back(std::move(by_webview));
  AccessAuthority a = make_access_authority({}, false, std::move(allowed), std::move(denied), {}, {});
  auto yes = [](std::string_view) { return true; };
  EXPECT_EQ(check_invocation(a, {"plugin:os|arch", "main", "main", {false, "https://docs.example.com/a"}}, yes).verdict,
            AccessVerdict::allowed);
  // Same key and same window as above; only the host differs, and that is enough for a refusal.
  EXPECT_EQ(check_invocation(a, {"plugin:os|arch", "main", "main", {false, "https://other.example.com/"}}, yes).verdict,
            AccessVerdict::not_allowed);
  // A remote entry does not extend to local pages: the two contexts are granted separately.
  EXPECT_EQ(check_invocation(a, {"plugin:os|arch", "main", "main", kLocal}, yes).verdict, AccessVerdict::not_allowed);
  // Either the webview or the window label suffices.
  EXPECT_EQ(check_invocation(a, {"plugin:os|family", "any", "panel-7", kLocal}, yes).verdict, AccessVerdict::allowed);
  // The labels are swapped. "panel-7" as a window label does not satisfy a webview pattern, so
  // each list is compared with its own kind of label.
  EXPECT_EQ(check_invocation(a, {"plugin:os|family", "panel-7", "any", kLocal}, yes).verdict,
            AccessVerdict::not_allowed);
  // Denied before allowed.
  EXPECT_EQ(check_invocation(a, {"plugin:os|locale", "main", "main", kLocal}, yes).message,
            "Command plugin:os|locale not allowed by ACL");
}

}  // namespace
}  // namespace vantrel::context
