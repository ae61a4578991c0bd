// The content security policy: the configured directives in order, and what serving a page adds.

#include <gtest/gtest.h>

#include "context/context.hpp"
#include "context/csp.hpp"
#include "vantrel/build_config.hpp"

namespace vantrel::context {
namespace {

// Returns a reference into a static record, so it stays valid after the call and the record is
// built once.
const std::string& configured() {
  static const ApplicationContext c = inner({});
  return *c.configuration.app.security.content_policy;
}

// Fixes the configured policy source by source, in order, and checks that parsing and printing it
// loses nothing.
TEST(ContentPolicy, DirectivesInOrder) {
  // The two font hosts come from the build settings, so the expected table follows a build that
  // uses others.
  const std::string style = "https://" + std::string(build_config::kFontStyleHost);
  const std::string font = "https://" + std::string(build_config::kFontFileHost);
  using Sources = std::vector<std::string>;
  const std::vector<std::pair<std::string, Sources>> expected = {
      {"default-src", {"'self'", "blob:"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"connect-src", {"'self'", "ipc:", "http://ipc.localhost", "https:", "ws:", "wss:"}},
      {"style-src", {"'self'", "'unsafe-inline'", style}},
      // No third-party script host: the page loads no script from the font service.
      {"script-src", {"'self'", "'unsafe-inline'"}},
      {"frame-src", {"'self'", "https:"}},
      {"font-src", {"'self'", "data:", font}},
      {"img-src", {"'self'", "asset:", "http://asset.localhost"}},
      {"media-src", {"'self'", "asset:", "http://asset.localhost"}},
      {"worker-src", {"'self'", "blob:"}},
      {"child-src", {"'self'", "blob:"}},
  };
  ContentPolicy policy = ContentPolicy::parse(configured());
  EXPECT_EQ(policy.directives, expected);
  EXPECT_TRUE(configured().ends_with(";"));
  // Printing must give back the configured text exactly, including the final ";", because the
  // policy goes through this parser before it is served.
  EXPECT_EQ(policy.to_string(), configured());
  // An empty directive in the middle of the text would show up as "; ;".
  EXPECT_EQ(configured().find("; ;"), std::string::npos);
  // With the default hosts the text is fixed (438 characters: the 485 of a policy that named the
  // font service's script domains, less those two sources).
  if (build_config::kFontStyleHost == "fonts.googleapis.com" && build_config::kFontFileHost == "fonts.gstatic.com") {
    EXPECT_EQ(configured().size(), 438u);
  }
  // "asset:" only for images and media.
  for (const auto& [name, sources] : policy.directives) {
    // Checked in both directions: the two directives must have the source, and the others must
    // not.
    bool has_asset = std::find(sources.begin(), sources.end(), "asset:") != sources.end();
    EXPECT_EQ(has_asset, name == "img-src" || name == "media-src") << name;
  }
}

// Replaces the random nonces with n1, n2 and so on. The count sits behind a shared_ptr, so copies
// of the returned function go on counting together and do not start again.
std::function<std::string()> counter() {
  auto n = std::make_shared<int>(0);
  return [n] { return "n" + std::to_string(++*n); };
}

// Each row gives the page and its hashes, then the script and style sources and the HTML expected
// back.
TEST(ContentPolicy, ServingAPageInjectsNoncesAndHashes) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<CspHash> global;
    std::vector<CspHash> page;
    std::string script_src;
    std::string style_src;
    std::string html_out;
  };
  const std::string plain_style = "'self' 'unsafe-inline' https://" + std::string(build_config::kFontStyleHost);
  const std::string ph = std::string(kScriptNoncePlaceholder);
  const std::string sh = std::string(kStyleNoncePlaceholder);
  // In the last row the script placeholders are replaced first, giving n1 and n2, and the style
  // placeholder then gets n3. The same values appear in the matching directives, ahead of the
  // hash.
  const Case cases[] = {
      {"nothing to add", "<p>hi</p>", {}, {}, "'self' 'unsafe-inline'", plain_style, "<p>hi</p>"},
      {"global and page hashes, script and style",
       "<p>hi</p>",
       {{CspDirectiveKind::script, "'sha256-AAA='"}},
       {{CspDirectiveKind::script, "'sha256-BBB='"}, {CspDirectiveKind::style, "'sha256-CCC='"}},
       "'self' 'unsafe-inline' 'sha256-AAA=' 'sha256-BBB='",
       plain_style + " 'sha256-CCC='",
       "<p>hi</p>"},
      {"one fresh nonce per placeholder, nonces before hashes",
       "<script nonce=\"" + ph + "\"></script><script nonce=\"" + ph + "\"></script><style nonce=\"" + sh + "\">",
       {},
       {{CspDirectiveKind::script, "'sha256-BBB='"}},
       "'self' 'unsafe-inline' 'nonce-n1' 'nonce-n2' 'sha256-BBB='",
       plain_style + " 'nonce-n3'",
       "<script nonce=\"n1\"></script><script nonce=\"n2\"></script><style nonce=\"n3\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new counter for each row, so the numbering starts at n1 again.
    ServedPage served = serve_page(configured(), c.html, c.global, c.page, {}, counter());
    ContentPolicy p = ContentPolicy::parse(served.policy);
    auto joined = [&](std::string_view name) {
      std::string s;
      for (const auto& src : *p.sources(name)) s += (s.empty() ? "" : " ") + src;
      return s;
    };
    EXPECT_EQ(joined("script-src"), c.script_src);
    EXPECT_EQ(joined("style-src"), c.style_src);
    EXPECT_EQ(served.html, c.html_out);
    // Still the twelve configured directives, with script-src at index 5: sources are added in
    // place, and no directive is added, dropped or moved.
    EXPECT_EQ(p.directives.size(), 12u);
    EXPECT_EQ(p.directives[5].first, "script-src");
    EXPECT_EQ(joined("default-src"), "'self' blob:");  // other directives go out as written
  }
}

TEST(ContentPolicy, SelfIsAddedWhenMissingAndAMissingDirectiveIsCreated) {
  ContentPolicy p = ContentPolicy::parse("default-src 'none'; script-src https://cdn.example.com;");
  // script-src has no 'self', so it is added before the hash. There is no style-src, so one is
  // created at the end with 'self' and the nonce. default-src stays 'none'.
  ContentPolicy out = policy_for_page(p, {.style_nonces = {"x"}, .script_hashes = {"'sha256-Q='"}});
  EXPECT_EQ(out.to_string(),
            "default-src 'none'; script-src https://cdn.example.com 'self' 'sha256-Q='; style-src 'self' 'nonce-x';");
  // Kept as written: nothing changes, not even the placeholders.
  ServedPage kept = serve_page("script-src 'self';", std::string(kScriptNoncePlaceholder),
                               {{CspDirectiveKind::script, "'sha256-Q='"}}, {}, KeepAsWritten{.all = true}, counter());
  EXPECT_EQ(kept.policy, "script-src 'self';");
  EXPECT_EQ(kept.html, kScriptNoncePlaceholder);
  // Here only script-src is kept as written. Its hash is left out, while the style hash still goes
  // into a style-src that is created for it.
  ServedPage keep_script = serve_page("script-src 'self';", "", {{CspDirectiveKind::script, "'sha256-Q='"}},
                                      {{CspDirectiveKind::style, "'sha256-S='"}},
                                      KeepAsWritten{.directives = {"script-src"}}, counter());
  EXPECT_EQ(keep_script.policy, "script-src 'self'; style-src 'self' 'sha256-S=';");
}

// A nonce is meant for a single response, so two calls in a row must not give the same text.
TEST(ContentPolicy, RandomNoncesDiffer) {
  std::string a = random_nonce(), b = random_nonce();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
}

TEST(ContentPolicy, HashSourcesFromTheBuildManifest) {
  // SHA-256 of the empty input, as hex and as base64.
  const std::string hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // Both spellings stand for the same 32 bytes. The first three, e3 b0 c4, become "47DE" in
  // base64.
  const std::string expected = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";
  EXPECT_EQ(csp_sha256_source(hex).value(), expected);
  EXPECT_EQ(csp_sha256_source("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=").value(), expected);
  // The bad inputs are an empty text, one that is too short, one of the right length for hex with
  // letters that are not hex digits, and one of the right length for base64 with a character
  // outside its alphabet.
  for (std::string bad : {std::string(), std::string("abc"), "zz" + hex.substr(2),
                          std::string("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuF!=")})
    EXPECT_FALSE(csp_sha256_source(bad).has_value()) << bad;
}

}  // namespace
}  // namespace vantrel::context
