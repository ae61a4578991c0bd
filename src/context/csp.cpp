/*
 * Builds the Content-Security-Policy value for a page together with the HTML it belongs to.
 * serve_page parses the configured policy, puts nonces into the HTML, sorts the hashes by
 * directive and hands all of it to policy_for_page, which extends a copy that to_string then
 * writes out. The HTML and the policy must change together: a nonce present in just one of them
 * allows nothing. Hash sources are made separately, by csp_sha256_source.
 */
#include "context/csp.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <stdexcept>

#include <fmt/core.h>

#include "context/base64.hpp"

namespace vantrel::context {

namespace {

// A run of white space is one separator, so blanks at either end give no empty words. The casts
// matter because std::isspace is undefined for negative char values.
std::vector<std::string> split_blanks(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Result<std::string> csp_sha256_source(std::string_view digest) {
  std::vector<std::uint8_t> bytes;
  // The length alone selects the notation. 32 bytes are 64 hex digits, or ten full base64 groups
  // plus one for the last two bytes, 44 characters.
  if (digest.size() == 64) {
    for (std::size_t i = 0; i < 64; i += 2) {
      int hi = hex_value(digest[i]), lo = hex_value(digest[i + 1]);
      if (hi < 0 || lo < 0) {
        // Drops the bytes read so far, so that the size check below reports this failure too.
        bytes.clear();
        break;
      }
      bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
  } else if (digest.size() == 44) {
    if (auto decoded = base64_decode(digest)) bytes = std::move(*decoded);
  }
  // Also needed for base64 that decodes well: 44 characters without padding are 33 bytes.
  if (bytes.size() != 32)
    return fail(AppError::ValidationError(
        fmt::format("invalid SHA-256 digest `{}`: expected 64 hex digits or 44 base64 characters", digest)));
  return fmt::format("'sha256-{}'", base64_encode(bytes));
}

// A directive named twice is kept as two entries, and lookups by name find the first. The text "a
// x ;; b" gives a with x, then b without sources, which to_string writes as "a x; b;".
ContentPolicy ContentPolicy::parse(std::string_view text) {
  ContentPolicy p;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto words = split_blanks(part);
    if (!words.empty()) {
      std::string name = std::move(words.front());
      words.erase(words.begin());
      p.directives.emplace_back(std::move(name), std::move(words));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return p;
}

std::string ContentPolicy::to_string() const {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += ' ';
    out += name;
    for (const auto& s : sources) out += ' ' + s;
    out += ';';
  }
  return out;
}

// A directive without sources gives a pointer to an empty list, while nullptr means that the
// directive is absent. The pointer refers into `directives`.
const std::vector<std::string>* ContentPolicy::sources(std::string_view directive) const {
  for (const auto& [name, sources] : directives)
    if (name == directive) return &sources;
  return nullptr;
}

std::vector<std::string> replace_nonce_placeholders(std::string& html, std::string_view placeholder,
                                                    const std::function<std::string()>& next_nonce) {
  std::vector<std::string> nonces;
  // An empty placeholder would be found at each position without moving `pos` on, and the loop
  // would not end.
  if (placeholder.empty()) return nonces;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = html.find(placeholder, pos);
    if (hit == std::string::npos) break;
    out.append(html, pos, hit - pos);
    nonces.push_back(next_nonce());
    out += nonces.back();
    // The search goes on in the old HTML behind the placeholder, so an inserted nonce is not
    // scanned itself.
    pos = hit + placeholder.size();
  }
  // Without a hit `html` has not been touched, and the copy is skipped.
  if (nonces.empty()) return nonces;
  out.append(html, pos);
  html = std::move(out);
  return nonces;
}

std::string random_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // continues until all 16 are there. Their base64 form has 24 characters.
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    filled += static_cast<std::size_t>(n);
  }
  return base64_encode(bytes);
}

ContentPolicy policy_for_page(const ContentPolicy& configured, const PagePolicyInput& input, const KeepAsWritten& keep) {
  ContentPolicy policy = configured;
  if (keep.all) return policy;
  auto extend = [&](std::string_view name, const std::vector<std::string>& nonces, const std::vector<std::string>& hashes) {
    // With nothing to add the directive stays as configured. Otherwise a page without nonces or
    // hashes would still gain "'self'", or a new directive that replaces the fallback to
    // "default-src".
    if (nonces.empty() && hashes.empty()) return;
    if (std::find(keep.directives.begin(), keep.directives.end(), name) != keep.directives.end()) return;
    auto it = std::find_if(policy.directives.begin(), policy.directives.end(),
                           [&](const auto& d) { return d.first == name; });
    if (it == policy.directives.end()) {
      policy.directives.emplace_back(std::string(name), std::vector<std::string>{});
      // Adding an element may have moved the vector's storage, so the iterator is taken again
      // before `sources` refers through it.
      it = std::prev(policy.directives.end());
    }
    auto& sources = it->second;
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
    // With the nonce "abc", "script-src 'self'" becomes "script-src 'self' 'nonce-abc'".
    for (const auto& n : nonces) sources.push_back(fmt::format("'nonce-{}'", n));
    for (const auto& h : hashes) sources.push_back(h);
  };
  extend("script-src", input.script_nonces, input.script_hashes);
  extend("style-src", input.style_nonces, input.style_hashes);
  return policy;
}

ServedPage serve_page(std::string_view configured_policy, std::string html, const std::vector<CspHash>& global_hashes,
                      const std::vector<CspHash>& page_hashes, const KeepAsWritten& keep,
                      const std::function<std::string()>& next_nonce) {
  ServedPage out;
  ContentPolicy policy = ContentPolicy::parse(configured_policy);
  if (keep.all) {
    out.html = std::move(html);
    out.policy = policy.to_string();
    return out;
  }
  auto kept = [&](std::string_view name) {
    return std::find(keep.directives.begin(), keep.directives.end(), name) != keep.directives.end();
  };
  PagePolicyInput input;
  // A kept directive gets no nonces in its policy, so its placeholders stay in the HTML as well.
  // Scripts go first, which fixes the order in which next_nonce is called.
  if (!kept("script-src")) input.script_nonces = replace_nonce_placeholders(html, kScriptNoncePlaceholder, next_nonce);
  if (!kept("style-src")) input.style_nonces = replace_nonce_placeholders(html, kStyleNoncePlaceholder, next_nonce);
  // Global hashes come before those of the page. Hashes for a kept directive are collected too,
  // but policy_for_page leaves them out.
  for (const auto* list : {&global_hashes, &page_hashes})
    for (const auto& h : *list)
      (h.directive == CspDirectiveKind::script ? input.script_hashes : input.style_hashes).push_back(h.source);
  out.policy = policy_for_page(policy, input, keep).to_string();
  out.html = std::move(html);
  return out;
}

}  // namespace vantrel::context
