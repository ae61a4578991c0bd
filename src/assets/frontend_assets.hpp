#pragma once
// The embedded user interface: the page, its script and its style sheet, each stored as a raw
// Brotli stream, plus the content security policy hashes that go with the page. Each file is
// decompressed once, at its first lookup, and kept for the life of the table (the embedded table
// lives as long as the program), so a request costs a lookup and a copy. Lookups are thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::assets {

/** One file of the table. */
struct AssetEntry {
  std::string_view path;                 // request path, leading "/" included ("/index.html")
  std::string_view content_type;         // what the file's extension serves as
  std::span<const std::uint8_t> brotli;  // the file as a bare RFC 7932 stream
};

/** The policy directive a hash belongs to. */
enum class CspDirective { script, style };

struct CspHash {
  CspDirective directive;
  std::string source;  // "'sha256-<base64>'"
};

class FrontendAssetTable {
 public:
  FrontendAssetTable(std::span<const AssetEntry> entries, std::vector<CspHash> global_hashes,
                     std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes);
  ~FrontendAssetTable();
  FrontendAssetTable(const FrontendAssetTable&) = delete;
  FrontendAssetTable& operator=(const FrontendAssetTable&) = delete;

  /** The table compiled into the program from the page build. */
  static const FrontendAssetTable& embedded();

  /** The file's bytes for an exact key; nothing for an unknown key or a broken stream. */
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

  /** The same bytes without a copy, valid as long as the table; nothing as for get(). */
  std::optional<std::span<const std::uint8_t>> view(std::string_view path) const;

  /** The entry for an exact key, without decompressing it. */
  const AssetEntry* find(std::string_view path) const;

  /** The hashes that apply to every page, then those of this page. */
  std::vector<CspHash> csp_hashes(std::string_view page_path) const;

  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  struct Decoded;

  std::span<const AssetEntry> entries_;
  std::unique_ptr<Decoded[]> decoded_;  // one per entry, filled at the entry's first lookup
  std::vector<CspHash> global_hashes_;
  std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes_;
};

/** Decompresses a whole raw Brotli stream; nothing when it is broken, truncated or has trailing bytes. */
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

/** The policy source of the served script's SHA-256 ("'sha256-…'", 53 characters). */
std::string_view script_hash_source();

}  // namespace vantrel::assets
