#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "region/server_regions.hpp"
#include "region_test_support.hpp"
#include "runtime/runtime.hpp"

using namespace vantrel;
using fake_server::FakeServer;
using fake_server::Reply;
using region::ServerRegionInfo;
using Regions = std::vector<ServerRegionInfo>;

namespace {

constexpr const char* kPath = "/config/regions";
const char* kUsList = R"([{"label":"US West","url":"https://us.example"}])";
const char* kEuList = R"([{"label":"EU Central","url":"https://eu.example","extra":1}])";

// Three servers: the current one, the built-in US one and the built-in EU one.
class RegionList : public ::testing::Test {
 protected:
  region::RegionSettings settings() const { return region_test::settings_for("", "", us.base_url(), eu.base_url()); }
  Regions fetch(std::optional<std::string> current_url) {
    return runtime::block_on(region::fetch_available_regions(std::move(current_url), settings()));
  }
  std::vector<std::size_t> asked() const {
    return {current.request_count(kPath), us.request_count(kPath), eu.request_count(kPath)};
  }

  FakeServer current{FakeServer::Options{.standard_routes = false}};
  FakeServer us{FakeServer::Options{.standard_routes = false}};
  FakeServer eu{FakeServer::Options{.standard_routes = false}};
};

TEST_F(RegionList, CurrentServerFirstWithTrailingSlashesRemoved) {
  current.set_fixed("GET", kPath, Reply::json(200, R"([{"label":"Here","url":"https://here.example"},)"
                                                   R"({"label":"Here","url":"https://here.example"}])"));
  us.set_fixed("GET", kPath, Reply::json(200, kUsList));
  auto regions = fetch(current.base_url() + "//");
  EXPECT_EQ(regions, (Regions{{"Here", "https://here.example"}, {"Here", "https://here.example"}}));
  EXPECT_EQ(asked(), (std::vector<std::size_t>{1, 0, 0}));
  auto request = current.requests(kPath).at(0);
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
}

TEST_F(RegionList, UnusableAnswersFallThroughInOrder) {
  us.set_fixed("GET", kPath, Reply::json(200, kUsList));
  eu.set_fixed("GET", kPath, Reply::json(200, kEuList));
  struct Case {
    const char* what;
    Reply current_reply;
  } cases[] = {
      {"404", Reply::json(404, "[]")},
      {"entry without url", Reply::json(200, R"([{"label":"A"}])")},
      {"not an array", Reply::json(200, R"({"label":"A","url":"u"})")},
      {"key given twice", Reply::json(200, R"([{"label":"A","url":"u","url":"v"}])")},
      {"not JSON", Reply::text(200, "regions")},
  };
  for (auto& c : cases) {
    current.clear_log();
    us.clear_log();
    current.set_fixed("GET", kPath, c.current_reply);
    EXPECT_EQ(fetch(current.base_url()), (Regions{{"US West", "https://us.example"}})) << c.what;
    EXPECT_EQ(asked(), (std::vector<std::size_t>{1, 1, 0})) << c.what;
  }
  // Without a current server the US server is the first source; when it fails, the EU one.
  us.set_fixed("GET", kPath, Reply::json(503, "{}"));
  current.clear_log();
  us.clear_log();
  EXPECT_EQ(fetch(std::nullopt), (Regions{{"EU Central", "https://eu.example"}}));
  EXPECT_EQ(asked(), (std::vector<std::size_t>{0, 1, 1}));
}

TEST_F(RegionList, EmptyArrayIsAnAnswer) {
  current.set_fixed("GET", kPath, Reply::json(200, "[]"));
  EXPECT_EQ(fetch(current.base_url()), Regions{});
  EXPECT_EQ(asked(), (std::vector<std::size_t>{1, 0, 0}));
}

TEST_F(RegionList, BuiltInPairWhenNothingAnswers) {
  const std::string closed = region_test::closed_base_url();
  auto s = region_test::settings_for("", "", closed, closed + "/");
  auto regions = runtime::block_on(region::fetch_available_regions(closed, s));
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0], (ServerRegionInfo{"US (Default)", closed}));
  EXPECT_EQ(regions[1], (ServerRegionInfo{"EU", closed + "/"}));
  // The build's own pair, "US (Default)" first.
  auto builtin = region::builtin_regions(region::RegionSettings{});
  EXPECT_EQ(builtin[0].label, "US (Default)");
  EXPECT_TRUE(builtin[0].url.starts_with("https://"));
  EXPECT_EQ(builtin[1].label, "EU");
}

TEST_F(RegionList, SilentSourcesAreBounded) {
  // The real bound of each source (1.5 s): a scaled clock would let the runtime's timer end a
  // source before a busy machine even sent its request.
  current.set_fixed("GET", kPath, Reply::hanging());
  us.set_fixed("GET", kPath, Reply::json(200, kUsList));
  EXPECT_EQ(fetch(current.base_url()), (Regions{{"US West", "https://us.example"}}));
  for (auto* s : {&current, &us, &eu}) s->release_hanging();

  // Every source silent: the built-in pair, after one bounded wait per source. Fresh servers, so
  // that a request of the first fetch that arrives late is not counted here.
  FakeServer silent_current{FakeServer::Options{.standard_routes = false}};
  FakeServer silent_us{FakeServer::Options{.standard_routes = false}};
  FakeServer silent_eu{FakeServer::Options{.standard_routes = false}};
  for (auto* s : {&silent_current, &silent_us, &silent_eu}) s->set_fixed("GET", kPath, Reply::hanging());
  auto regions = runtime::block_on(region::fetch_available_regions(
      silent_current.base_url(), region_test::settings_for("", "", silent_us.base_url(), silent_eu.base_url())));
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].label, "US (Default)");
  EXPECT_EQ(regions[0].url, silent_us.base_url());
  // Each source was asked once; the fetch is over, so a request still on its way only lands late.
  for (auto* s : {&silent_current, &silent_us, &silent_eu}) {
    EXPECT_TRUE(s->wait_for_requests(kPath, 1, std::chrono::seconds(30))) << s->base_url();
    EXPECT_EQ(s->request_count(kPath), 1u) << s->base_url();
    s->release_hanging();
  }
}

}  // namespace
