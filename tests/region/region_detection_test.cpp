#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fake_server.hpp"
#include "region/geo_detection.hpp"
#include "region_test_support.hpp"
#include "runtime/runtime.hpp"

using namespace vantrel;
using fake_server::FakeServer;
using fake_server::Reply;
using region::GeoDetectionResponse;

namespace {

constexpr const char* kGeo = "/api/geo";
constexpr const char* kTrace = "/cdn-cgi/trace";

TEST(RegionCodes, NorthAmericaIsExactAndCaseSensitive) {
  for (const char* code : {"US", "CA", "MX", "PM", "VI", "GL", "BQ"}) EXPECT_TRUE(region::is_north_america_country(code)) << code;
  for (const char* code : {"us", "ca", "Us", "DE", "XX", "", "USA", "U", "GB", "BR"})
    EXPECT_FALSE(region::is_north_america_country(code)) << code;
  EXPECT_EQ(region::region_for_country("XX"), "eu");
  EXPECT_EQ(region::region_for_country("CR"), "us");
}

TEST(RegionCodes, TraceLocLine) {
  struct Case {
    const char* body;
    std::optional<std::string> loc;
  } cases[] = {
      {"fl=1\nh=x\nloc=DE\ntls=on\n", "DE"},
      {"fl=1\r\nloc=MX\r\ntls=on\r\n", "MX"},
      {"loc=US", "US"},             // last line without a line feed
      {"loc= ca \n", "ca"},         // trimmed, case kept
      {"loc=USA\nloc=US\n", std::nullopt},  // only the first loc line counts
      {"loc=\nloc=US\n", std::nullopt},
      {"loc\nlo=US\nLOC=US\n", std::nullopt},
      {"", std::nullopt},
      {"ip=1.2.3.4\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(region::parse_cloudflare_trace_loc(c.body), c.loc) << c.body;
}

TEST(RegionCodes, CountryHeaderValue) {
  EXPECT_EQ(region::country_from_header(" CA\t"), "CA");
  EXPECT_EQ(region::country_from_header("Germany"), "Germany");
  EXPECT_EQ(region::country_from_header("   "), std::nullopt);
  EXPECT_EQ(region::country_from_header(""), std::nullopt);
  EXPECT_EQ(region::country_from_header("C\x80"), std::nullopt);
  EXPECT_EQ(region::country_from_header("C\x01"), std::nullopt);
}

// Both region sources on one fake server.
class Detection : public ::testing::Test {
 protected:
  region::RegionSettings settings() const { return region_test::settings_for(server.base_url(), server.base_url(), "", ""); }
  std::expected<GeoDetectionResponse, std::string> detect(region::RegionSettings s) {
    return runtime::block_on(region::detect_user_region(std::move(s)));
  }
  std::expected<GeoDetectionResponse, std::string> detect() { return detect(settings()); }
  void geo_header(std::string value) {
    server.set_fixed("GET", kGeo, Reply::json(200, "{}").with_header("X-User-Country", std::move(value)));
  }
  void trace_body(std::string body) { server.set_fixed("GET", kTrace, Reply::text(200, std::move(body))); }

  FakeServer server{FakeServer::Options{.standard_routes = false}};
};

TEST_F(Detection, HeaderDecidesWithoutTrace) {
  struct Case {
    const char* header;
    GeoDetectionResponse expected;
  } cases[] = {
      {"CA", {"CA", "us"}},
      {"ca", {"ca", "eu"}},
      {"de", {"de", "eu"}},
      {" US ", {"US", "us"}},
      {"USA", {"USA", "eu"}},
  };
  trace_body("loc=US\n");
  for (const auto& c : cases) {
    server.clear_log();
    geo_header(c.header);
    auto r = detect();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected) << c.header;
    EXPECT_EQ(server.request_count(kTrace), 0u) << c.header;
  }
  auto geo = server.requests(kGeo).at(0);
  EXPECT_EQ(geo.header("User-Agent"), "Vantrel-Desktop/1.0");
  EXPECT_EQ(geo.header("Authorization"), std::nullopt);
}

TEST_F(Detection, TraceWhenHeaderGivesNothing) {
  trace_body("fl=1\r\nloc=MX\r\ntls=TLSv1.3\r\n");
  for (const char* header : {"   ", "XX", "C\x80"}) {
    server.clear_log();
    geo_header(header);
    auto r = detect();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (GeoDetectionResponse{"MX", "us"})) << header;
    ASSERT_EQ(server.request_count(kTrace), 1u) << header;
    EXPECT_EQ(server.requests(kTrace)[0].header("User-Agent"), "Vantrel-Desktop/1.0");
  }
  // No header at all; the geolocation status is not looked at.
  server.set_fixed("GET", kGeo, Reply::json(500, "{}"));
  auto r = detect();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->country, "MX");
  // A trace body without a usable loc line: unknown, region eu.
  trace_body("loc=USA\nloc=US\n");
  r = detect();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (GeoDetectionResponse{"XX", "eu"}));
}

TEST_F(Detection, UnreachableSources) {
  const std::string closed = region_test::closed_base_url();
  // Geolocation unreachable: ignored, the trace page answers.
  trace_body("loc=GB\n");
  auto r = detect(region_test::settings_for(closed, server.base_url(), "", ""));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (GeoDetectionResponse{"GB", "eu"}));
  // Both unreachable: the trace failure is the call's error.
  r = detect(region_test::settings_for(closed, closed, "", ""));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to call Cloudflare trace: ")) << r.error();
  EXPECT_GT(r.error().size(), std::string("Failed to call Cloudflare trace: ").size());
}

TEST_F(Detection, TraceBodyCutIsAReadFailure) {
  server.set_fixed("GET", kTrace, Reply::text(200, "fl=1\nloc=US\nmore=aaaaaaaaaaaaaaaa\n").closing_after(5));
  auto r = detect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to read Cloudflare trace: ")) << r.error();
}

TEST_F(Detection, EachRequestIsBounded) {
  // The real 2 s bound: a scaled clock would let the runtime's timer end the trace request
  // before a busy machine got its answer.
  // A silent geolocation endpoint counts as no answer.
  server.set_fixed("GET", kGeo, Reply::hanging());
  trace_body("loc=CA\n");
  auto r = detect();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (GeoDetectionResponse{"CA", "us"}));
  // A silent trace page fails the call.
  server.set_fixed("GET", kTrace, Reply::hanging());
  r = detect();
  ASSERT_FALSE(r);
  // The client's own 2 s bound and the runtime's timer end together; either one's text names the
  // time-out.
  EXPECT_TRUE(r.error().starts_with("Failed to call Cloudflare trace: Operation timed out after 20")) << r.error();
  server.release_hanging();
}

}  // namespace
