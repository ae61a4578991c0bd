// resolve_server_url: the selected URL, then the environment, then the built-in server.
#include <cstdlib>

#include <gtest/gtest.h>

#include "auth/server_url.hpp"
#include "headless/scoped_env.hpp"
#include "vantrel/build_config.hpp"

namespace vantrel::auth {
namespace {

struct State {
  std::optional<std::string> url;
  ServerUrlAccess access() {
    return {[this] { return url; }, [this](std::string v) { url = std::move(v); }};
  }
};

// Both variables unset for the test; their values from before come back afterwards.
struct EnvGuard {
  vantrel::test_support::ScopedEnv own{"VANTREL_SERVER_URL", std::nullopt};
  vantrel::test_support::ScopedEnv other{"SERVER_API_URL", std::nullopt};
};

TEST(ResolveServerUrl, FallbackOrderAndStoring) {
  EnvGuard env;
  State s;
  EXPECT_EQ(resolve_server_url(s.access()), kDefaultServerUrl);
  EXPECT_EQ(s.url, std::string(kDefaultServerUrl));
  // The same built-in server as every other fallback of the program: the EU regional server.
  EXPECT_EQ(std::string(kDefaultServerUrl), "https://" + std::string(build_config::kApiEuHost));

  State second;
  ::setenv("SERVER_API_URL", "https://second.example.test/", 1);
  EXPECT_EQ(resolve_server_url(second.access()), "https://second.example.test/");
  State first;
  ::setenv("VANTREL_SERVER_URL", "https://first.example.test", 1);
  EXPECT_EQ(resolve_server_url(first.access()), "https://first.example.test");
  EXPECT_EQ(first.url, "https://first.example.test");

  // Once selected, the stored value wins over a changed environment and is returned as stored.
  ::setenv("VANTREL_SERVER_URL", "https://changed.example.test", 1);
  EXPECT_EQ(resolve_server_url(first.access()), "https://first.example.test");

  State empty;
  ::setenv("VANTREL_SERVER_URL", "", 1);
  EXPECT_EQ(resolve_server_url(empty.access()), "");
  EXPECT_EQ(empty.url, "");

  State invalid;
  ::setenv("VANTREL_SERVER_URL", "\xFF", 1);
  EXPECT_EQ(resolve_server_url(invalid.access()), "https://second.example.test/");
}

}  // namespace
}  // namespace vantrel::auth
