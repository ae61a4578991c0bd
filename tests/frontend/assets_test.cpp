// The embedded page: every stream (the page, its entry script, its style sheet and each script
// chunk the entry loads on demand) decompresses to exactly the file the page build wrote, the
// keys are exact, and the policy hash is the SHA-256 of the served entry script.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "assets/frontend_assets.hpp"

namespace {

using vantrel::assets::AssetEntry;
using vantrel::assets::brotli_decompress;
using vantrel::assets::CspDirective;
using vantrel::assets::FrontendAssetTable;
using Bytes = std::vector<std::uint8_t>;

// The path comes from a macro that the build has to define; without it the test does not compile.
const std::filesystem::path kDist = VANTREL_TEST_FRONTEND_DIST;

// Uses EXPECT because GoogleTest's ASSERT macros need a function that returns void. A file that
// cannot be opened therefore fails the test and still yields an empty vector, which callers have
// to expect.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Paths are relative to the build directory and have no leading slash. The table's keys are the
// same paths with "/" in front, so the tests add it before each lookup.
struct Build {
  std::string script;  // "assets/index-<tag>.js"
  std::string style;
  std::vector<std::string> chunks;  // "assets/<name>-<tag>.js"
};

// A manifest without `script` or `style` makes `at` throw and so fails the calling test. `chunks`
// may be absent and then stays empty.
Build built() {
  const auto manifest = nlohmann::json::parse(text(read_file(kDist / "vantrel-manifest.json")));
  Build build{manifest.at("script").get<std::string>(), manifest.at("style").get<std::string>(), {}};
  if (manifest.contains("chunks")) build.chunks = manifest.at("chunks").get<std::vector<std::string>>();
  return build;
}

std::string sha256_base64(const Bytes& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr), 1);
  // Base64 turns every 3 bytes, or a part of 3, into 4 characters, and EVP_EncodeBlock also writes
  // a terminating NUL. For the 32-byte digest that is 4 * 11 + 1 = 45 bytes of room; the call
  // returns 44, and the resize drops the NUL.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(size))));
  return out;
}

TEST(EmbeddedAssets, HoldsExactlyTheBuiltFilesAndEachDecompressesToItsBytes) {
  const auto build = built();
  const auto& table = FrontendAssetTable::embedded();
  // The page is split: the views load as chunks of their own.
  EXPECT_FALSE(build.chunks.empty());
  // The three are the page, the entry script and the style sheet. Together with the loop below,
  // which finds every expected key, the equal count shows that the table holds no further file.
  ASSERT_EQ(table.entries().size(), 3u + build.chunks.size());

  std::vector<std::pair<std::string, std::string>> files = {
      {"/index.html", "index.html"}, {"/" + build.script, build.script}, {"/" + build.style, build.style}};
  for (const auto& chunk : build.chunks) files.emplace_back("/" + chunk, chunk);
  for (const auto& [key, file] : files) {
    SCOPED_TRACE(key);
    const auto expected = read_file(kDist / file);
    ASSERT_FALSE(expected.empty());
    const auto first = table.get(key);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(*first == expected);
    // The second lookup checks that reading an entry once does not use up or alter what the next
    // caller gets.
    const auto second = table.get(key);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(*second == expected);
    const auto* entry = table.find(key);
    ASSERT_NE(entry, nullptr);
    // The stored stream has to be smaller than the file, so data embedded without compression
    // would fail here.
    EXPECT_LT(entry->brotli.size(), expected.size());
  }
  // The pointers can be dereferenced without a check from here on: the loop's ASSERT has already
  // ended the test if one of these keys was missing.
  EXPECT_EQ(table.find("/index.html")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(table.find("/" + build.script)->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(table.find("/" + build.style)->content_type, "text/css; charset=utf-8");
  for (const auto& chunk : build.chunks) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(table.find("/" + chunk)->content_type, "text/javascript; charset=utf-8");
  }
}

TEST(EmbeddedAssets, ThePageRefersToTheTableKeysAndHasNoInlineCode) {
  const auto build = built();
  const auto page = text(*FrontendAssetTable::embedded().get("/index.html"));
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Vantrel</title>"), std::string::npos);
  // The page links relatively: "./assets/x.js" seen from "/index.html" resolves to "/assets/x.js",
  // which is the form of the table's keys.
  EXPECT_NE(page.find("<script type=\"module\" crossorigin src=\"./" + build.script + "\"></script>"),
            std::string::npos);
  EXPECT_NE(page.find("<link rel=\"stylesheet\" crossorigin href=\"./" + build.style + "\">"), std::string::npos);
  EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
  // Neither this search nor the next one trips over the style sheet link, since `rel="stylesheet"`
  // contains neither `<style` nor `style=`.
  EXPECT_EQ(page.find("<style"), std::string::npos);
  EXPECT_EQ(page.find("style="), std::string::npos);
  // One script element only, and it is the module above.
  EXPECT_EQ(page.find("<script"), page.rfind("<script"));
  EXPECT_LT(page.find("<script"), page.find("</head>"));
}

TEST(EmbeddedAssets, LooksKeysUpExactly) {
  const auto build = built();
  const auto& table = FrontendAssetTable::embedded();
  const std::string script_key = "/" + build.script;
  std::string upper_tag = script_key;
  // Upper-cases the whole key, not just its tag. The cast to unsigned char is needed because
  // `toupper` is undefined for negative values other than EOF.
  for (auto& c : upper_tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Each key is a near relative of a real one, to show that lookup does no normalising: no case
  // folding, trimming, dot-segment resolving or stripping of a query or fragment. The last key
  // needs its explicit length, 11 characters plus a NUL, or the string would end at the NUL and
  // equal the real key.
  const std::vector<std::string> near_misses = {
      "",
      "/",
      "index.html",
      build.script,
      "/INDEX.HTML",
      "/index.htm",
      "/index.html/",
      "/index.html ",
      " /index.html",
      "/index.html?x=1",
      "/index.html#hud",
      "//index.html",
      "/./index.html",
      "/assets/../index.html",
      upper_tag,
      script_key + ".map",
      script_key.substr(0, script_key.size() - 1),
      "/settings",
      "/favicon.ico",
      std::string("/index.html\0", 12),
  };
  for (const auto& key : near_misses) {
    SCOPED_TRACE("key: [" + key + "]");
    EXPECT_EQ(table.find(key), nullptr);
    EXPECT_FALSE(table.get(key).has_value());
  }
}

TEST(EmbeddedAssets, ThePolicyHashIsTheSha256OfTheServedScript) {
  const auto build = built();
  const auto& table = FrontendAssetTable::embedded();
  const auto served = table.get("/" + build.script);
  ASSERT_TRUE(served.has_value());
  const std::string expected = "'sha256-" + sha256_base64(*served) + "'";
  // The prefix with its opening quote is 8 characters, the Base64 digest 44 and the closing quote
  // 1, so 53 in all.
  EXPECT_EQ(expected.size(), 53u);
  EXPECT_EQ(vantrel::assets::script_hash_source(), expected);

  // The hash does not depend on the path asked for: "/settings" has no entry in the table and
  // still gets it.
  for (const std::string page : {"/index.html", "/settings", "/favicon.ico", ""}) {
    SCOPED_TRACE(page);
    const auto hashes = table.csp_hashes(page);
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].directive, CspDirective::script);
    EXPECT_EQ(hashes[0].source, expected);
  }
}

TEST(BrotliStreams, ABrokenStreamIsTreatedLikeAMissingKey) {
  const auto& embedded = FrontendAssetTable::embedded();
  const auto* page = embedded.find("/index.html");
  ASSERT_NE(page, nullptr);
  const Bytes good(page->brotli.begin(), page->brotli.end());
  // The first half of a valid stream: decoding starts well but runs out of input, which must not
  // pass as a shorter file.
  const Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  // A complete stream with one byte after it. The decoder has to insist that the input ends where
  // the stream does.
  Bytes trailing = good;
  trailing.push_back(0x00);
  Bytes flipped = good;
  flipped[flipped.size() / 2] ^= 0xff;
  const Bytes garbage = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03};
  const Bytes empty;

  const AssetEntry entries[] = {
      {"/good", "text/html", good},         {"/truncated", "text/html", truncated},
      {"/trailing", "text/html", trailing}, {"/garbage", "text/html", garbage},
      {"/empty", "text/html", empty},
  };
  const FrontendAssetTable table(entries, {}, {});
  EXPECT_TRUE(table.get("/good").has_value());
  for (const auto* key : {"/truncated", "/trailing", "/garbage", "/empty"}) {
    SCOPED_TRACE(key);
    // `find` reports the entry without judging its stream, so a broken one shows only when `get`
    // decodes it.
    EXPECT_NE(table.find(key), nullptr);
    EXPECT_FALSE(table.get(key).has_value());
  }
  // A flipped byte either fails to decode or cannot give the original bytes back.
  const auto decoded = brotli_decompress(flipped);
  // Brotli carries no checksum, so a damaged stream may still decode to something. The check
  // therefore rejects only a decode that equals the original page.
  EXPECT_FALSE(decoded.has_value() && *decoded == *embedded.get("/index.html"));
  // The embedded table gives a hash for every path tried above; this one was built with empty
  // lists and gives none.
  EXPECT_TRUE(table.csp_hashes("/index.html").empty());
}

// Each file is decoded once and kept: every lookup, from any thread and in any order, sees the
// same bytes at the same place, and a broken stream stays missing on every lookup.
TEST(BrotliStreams, EachStreamIsDecodedOnceAndSharedByEveryLookup) {
  const auto& embedded = FrontendAssetTable::embedded();
  const auto* page = embedded.find("/index.html");
  ASSERT_NE(page, nullptr);
  const Bytes good(page->brotli.begin(), page->brotli.end());
  const Bytes garbage = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03};
  const AssetEntry entries[] = {{"/good", "text/html", good}, {"/garbage", "text/html", garbage}};
  const FrontendAssetTable table(entries, {}, {});
  const auto expected = brotli_decompress(good);
  ASSERT_TRUE(expected.has_value());

  constexpr int kThreads = 8;
  // Each thread writes only its own slot, so no lock is needed. The counters are ints because
  // neighbouring elements of a `vector<bool>` share storage and would race.
  std::vector<const std::uint8_t*> seen(kThreads, nullptr);
  std::vector<int> broken_found(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Odd threads read the good stream and even ones the broken stream, so both kinds of first
        // lookup can happen at the same time.
        const auto bytes = table.view(t % 2 ? "/good" : "/garbage");
        if (t % 2 == 0) {
          broken_found[static_cast<std::size_t>(t)] += bytes.has_value();
          continue;
        }
        // Leaving early keeps the slot null or at an earlier address; a null slot fails the
        // comparison after the join.
        if (!bytes) return;
        if (seen[static_cast<std::size_t>(t)] == nullptr) seen[static_cast<std::size_t>(t)] = bytes->data();
        // A changed address replaces the slot with one past the current data, a value meant to
        // differ from the kept address, so the mismatch is reported after the join and not from
        // inside the thread.
        if (seen[static_cast<std::size_t>(t)] != bytes->data()) seen[static_cast<std::size_t>(t)] = bytes->data() + 1;
      }
    });
  }
  for (auto& t : threads) t.join();

  const auto first = table.view("/good");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(Bytes(first->begin(), first->end()) == *expected);
  // Matching the main thread's address shows that the odd threads shared one decoded buffer, not
  // merely equal contents.
  for (int t = 1; t < kThreads; t += 2) EXPECT_EQ(seen[static_cast<std::size_t>(t)], first->data()) << "thread " << t;
  for (int t = 0; t < kThreads; t += 2) EXPECT_EQ(broken_found[static_cast<std::size_t>(t)], 0) << "thread " << t;
  // get() hands out a copy of the kept bytes.
  const auto copy = table.get("/good");
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(*copy == *expected);
  EXPECT_NE(copy->data(), first->data());
  EXPECT_EQ(table.view("/good")->data(), first->data());
  EXPECT_FALSE(table.view("/garbage").has_value());
  EXPECT_FALSE(table.view("/missing").has_value());
}

TEST(BrotliStreams, DecodesOutputsFarLargerThanTheirStream) {
  Bytes original(4u << 20, 'a');
  // Breaks up the run of 'a' at 1024 places. As 4099 is 3 more than a multiple of 256, the bytes
  // written go 0, 3, 6 and so on, wrapping at 256.
  for (std::size_t i = 0; i < original.size(); i += 4099) original[i] = static_cast<std::uint8_t>(i);
  Bytes stream(BrotliEncoderMaxCompressedSize(original.size()));
  // `size` goes in as the buffer's capacity and comes out as the number of bytes written, which is
  // why the stream is cut to it afterwards.
  std::size_t size = stream.size();
  ASSERT_EQ(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, original.size(), original.data(), &size, stream.data()),
            BROTLI_TRUE);
  stream.resize(size);
  // Puts the 4 MiB original at more than 100 times the stream, which may be at most 41,943 bytes.
  // A decoder that guessed its output size from a small multiple of the input would fail below.
  ASSERT_LT(stream.size() * 100, original.size());
  const auto decoded = brotli_decompress(stream);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(*decoded == original);
}

}  // namespace
