/*
 * Looks up embedded interface files, decompresses them from Brotli and gathers the policy hashes
 * for a page. A lookup finds the entry by path, turns its position into a slot index and
 * decompresses into that slot under the slot's once-flag; get() copies what view() returns. The
 * slots are the only state that changes after construction, and they sit behind a pointer, so
 * const lookups can fill them.
 */
#include "assets/frontend_assets.hpp"

#include <brotli/decode.h>

#include <memory>
#include <mutex>
#include <utility>

#include "assets/frontend_assets_data.hpp"

namespace vantrel::assets {

namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  // A first guess at the output size: a 100-byte stream starts with 656. The added 256 keeps the
  // buffer non-empty even for an empty stream, so doubling it later makes progress.
  out.resize(stream.size() * 4 + 256);
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t produced = 0;
  for (;;) {
    std::size_t available_out = out.size() - produced;
    // Recomputed on each pass because resize() may have moved the buffer.
    std::uint8_t* next_out = out.data() + produced;
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                                      &next_out, nullptr);
    produced = static_cast<std::size_t>(next_out - out.data());
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
      out.resize(produced);
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // an error, or a stream that ends before its last block
  }
}

// An entry's decompressed bytes: decoded by the first lookup, every other lookup of the entry
// (on any thread) waits for that one and then reads the result. A broken stream stays nothing.
struct FrontendAssetTable::Decoded {
  std::once_flag once;
  std::optional<std::vector<std::uint8_t>> bytes;
};

// The entries are kept as a span, so the array behind them must outlive the table. The slots are a
// fixed array because a once_flag can be neither copied nor moved.
FrontendAssetTable::FrontendAssetTable(std::span<const AssetEntry> entries, std::vector<CspHash> global_hashes,
                                       std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes)
    : entries_(entries),
      decoded_(std::make_unique<Decoded[]>(entries.size())),
      global_hashes_(std::move(global_hashes)),
      page_hashes_(std::move(page_hashes)) {}

// Defaulted here, where Decoded is a complete type; the header only declares it and could not
// delete the array.
FrontendAssetTable::~FrontendAssetTable() = default;

const FrontendAssetTable& FrontendAssetTable::embedded() {
  static const FrontendAssetTable table(
      std::span<const AssetEntry>(detail::kEmbeddedAssets, detail::kEmbeddedAssetCount),
      {CspHash{CspDirective::script, std::string(detail::kScriptHashSource)}},
      {{"/index.html", {}}});
  return table;
}

const AssetEntry* FrontendAssetTable::find(std::string_view path) const {
  for (const auto& entry : entries_) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

std::optional<std::span<const std::uint8_t>> FrontendAssetTable::view(std::string_view path) const {
  const auto* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  // find() returns a pointer into entries_, so its distance from the start is the slot's index.
  Decoded& slot = decoded_[static_cast<std::size_t>(entry - entries_.data())];
  // If decompression throws, as on a failed allocation, the flag stays unset and the next lookup
  // tries again.
  std::call_once(slot.once, [&] { slot.bytes = brotli_decompress(entry->brotli); });
  if (!slot.bytes) return std::nullopt;
  return std::span<const std::uint8_t>(*slot.bytes);
}

std::optional<std::vector<std::uint8_t>> FrontendAssetTable::get(std::string_view path) const {
  const auto bytes = view(path);
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::vector<CspHash> FrontendAssetTable::csp_hashes(std::string_view page_path) const {
  std::vector<CspHash> hashes = global_hashes_;
  // A page without hashes of its own gets the global ones alone.
  if (const auto it = page_hashes_.find(page_path); it != page_hashes_.end()) {
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  }
  return hashes;
}

std::string_view script_hash_source() { return detail::kScriptHashSource; }

}  // namespace vantrel::assets
