#pragma once
// The content security policy of the embedded pages and the form it is served in.
//
// A page's policy is the configured policy with, in "script-src" and then "style-src", the nonces
// placed into the page and the hashes that apply to it: when a directive gets at least one nonce
// or hash, "'self'" is added to it if missing, then one "'nonce-…'" source per nonce, then the
// hashes. The hashes come from the build of the user interface (see csp_sha256_source).

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.hpp"

namespace vantrel::context {

enum class CspDirectiveKind { script, style };

// A hash source for one directive, in its policy form ("'sha256-…'").
struct CspHash {
  CspDirectiveKind directive = CspDirectiveKind::script;
  std::string source;
  friend bool operator==(const CspHash&, const CspHash&) = default;
};

// "'sha256-<base64>'" from a SHA-256 digest given as 64 hex digits or as 44 base64 characters.
Result<std::string> csp_sha256_source(std::string_view digest);

struct ContentPolicy {
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;

  // Splits "a x y; b z;" into directives; empty parts are skipped.
  static ContentPolicy parse(std::string_view text);
  // "a x y; b z;": each directive followed by ";", separated by one blank.
  std::string to_string() const;
  const std::vector<std::string>* sources(std::string_view directive) const;
};

// In the page's HTML, each occurrence of these is replaced by a fresh nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__VANTREL_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VANTREL_STYLE_NONCE__";

// Replaces every occurrence of `placeholder` in `html` by a new value of `next_nonce`, and returns
// the values in order.
std::vector<std::string> replace_nonce_placeholders(std::string& html, std::string_view placeholder,
                                                    const std::function<std::string()>& next_nonce);
// 16 random bytes from the operating system, base64.
std::string random_nonce();

// Which directives go out as written: all of them, or those named.
struct KeepAsWritten {
  bool all = false;
  std::vector<std::string> directives;
};

struct PagePolicyInput {
  std::vector<std::string> script_nonces;
  std::vector<std::string> style_nonces;
  std::vector<std::string> script_hashes;  // policy sources, "'sha256-…'"
  std::vector<std::string> style_hashes;
};

// The policy for one page: adds nonces and hashes to "script-src" and "style-src" as described
// above (a directive that is missing is added at the end).
ContentPolicy policy_for_page(const ContentPolicy& configured, const PagePolicyInput& input,
                              const KeepAsWritten& keep = {});

struct ServedPage {
  std::string html;
  std::string policy;  // the "Content-Security-Policy" header value
};

// What the page server sends for one page: the HTML with fresh nonces in place of the
// placeholders, and the policy with those nonces and with the global and the page's hashes.
// With keep.all the HTML and the policy are left as they are.
ServedPage serve_page(std::string_view configured_policy, std::string html, const std::vector<CspHash>& global_hashes,
                      const std::vector<CspHash>& page_hashes, const KeepAsWritten& keep = {},
                      const std::function<std::string()>& next_nonce = random_nonce);

}  // namespace vantrel::context
