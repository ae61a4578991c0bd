// The client slots: their error texts, filling and replacement on a server change.
#include <gtest/gtest.h>

#include "api_clients/client_slots.hpp"
#include "platform/testing/memory_keychain.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::api_clients {
namespace {

auth::RefreshContext auth_context() {
  auth::RefreshContext ctx;
  ctx.tokens = std::make_shared<auth::TokenManager>(std::make_shared<platform::testing::MemoryKeychain>());
  ctx.http = std::make_shared<HttpClient>(HttpClientSettings::app_state());
  ctx.server_url = [] { return std::optional<std::string>("https://eu.example.test"); };
  return ctx;
}

TEST(ClientSlots, MissingAndEmptySlotTexts) {
  auto missing_proxy = runtime::block_on(get_server_proxy_client(nullptr));
  ASSERT_FALSE(missing_proxy);
  EXPECT_EQ(missing_proxy.error().kind(), ErrorKind::InternalError);
  EXPECT_EQ(missing_proxy.error().message(), "ServerProxyClient RwLock not managed in application state");
  auto missing_api = runtime::block_on(get_api_client(nullptr));
  ASSERT_FALSE(missing_api);
  EXPECT_EQ(missing_api.error().kind(), ErrorKind::InternalError);
  EXPECT_EQ(missing_api.error().message(), "ApiClient RwLock not managed in application state");

  ClientSlots slots;
  for (auto result : {runtime::block_on(get_server_proxy_client(slots.server_proxy.get())).error(),
                      runtime::block_on(get_api_client(slots.api.get())).error()}) {
    EXPECT_EQ(result.kind(), ErrorKind::InitializationError);
    EXPECT_EQ(result.message(), "API client not initialized. Please select a server region and log in.");
    EXPECT_EQ(result.display(), "Initialization error: API client not initialized. Please select a server region and log in.");
  }
}

TEST(ClientSlots, FillingAndReplacingOnAServerChange) {
  ClientSlots slots;
  auto ctx = auth_context();
  auto first = build_clients("https://eu.example.test", ctx);
  runtime::block_on(fill_client_slots(slots, first));

  auto proxy = runtime::block_on(get_server_proxy_client(slots.server_proxy.get()));
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->get(), first.server_proxy.get());
  EXPECT_EQ((*proxy)->server_url(), "https://eu.example.test");
  EXPECT_EQ((*proxy)->endpoint("/api/models/estimate-cost"), "https://eu.example.test/api/models/estimate-cost");
  EXPECT_EQ((*proxy)->token_manager(), ctx.tokens);

  auto api = runtime::block_on(get_api_client(slots.api.get()));
  ASSERT_TRUE(api);
  auto* routed = dynamic_cast<RoutedApiClient*>(api->get());
  ASSERT_NE(routed, nullptr);
  EXPECT_EQ(routed->server_proxy_client().get(), first.server_proxy.get());
  auto transcription = runtime::block_on(slots.transcription->get());
  EXPECT_EQ(dynamic_cast<ServerProxyClient*>(transcription.get()), first.server_proxy.get());
  EXPECT_EQ(runtime::block_on(slots.billing->get())->server_url(), "https://eu.example.test");
  EXPECT_EQ(runtime::block_on(slots.consent->get())->server_url(), "https://eu.example.test");

  // A server change replaces every slot; a reference taken before keeps the old client.
  auto old_reference = *proxy;
  auto second = build_clients("https://us.example.test", ctx);
  runtime::block_on(fill_client_slots(slots, second));
  auto now = runtime::block_on(get_server_proxy_client(slots.server_proxy.get()));
  EXPECT_EQ((*now)->server_url(), "https://us.example.test");
  EXPECT_EQ(old_reference->server_url(), "https://eu.example.test");
  auto api_now = runtime::block_on(get_api_client(slots.api.get()));
  EXPECT_EQ(dynamic_cast<RoutedApiClient*>(api_now->get())->server_proxy_client().get(), second.server_proxy.get());
  EXPECT_NE(api_now->get(), api->get());
}

TEST(ClientSlots, ServerClientsUseTheSharedSettings) {
  auto ctx = auth_context();
  auto set = build_clients("https://eu.example.test", ctx);
  const auto& s = set.server_proxy->http()->settings();
  EXPECT_EQ(s.connect_timeout, std::chrono::seconds(600));
  EXPECT_EQ(s.total_timeout, std::chrono::seconds(1800));
  EXPECT_EQ(s.tcp_keepalive_idle, std::chrono::seconds(120));
  EXPECT_FALSE(s.pool_idle_timeout);
  EXPECT_FALSE(s.user_agent);
  EXPECT_NE(set.server_proxy->http(), set.billing->http()) << "each client has its own pool";
  const auto app = HttpClientSettings::app_state();
  EXPECT_EQ(app.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(app.total_timeout, std::chrono::seconds(30));
  EXPECT_FALSE(HttpClientSettings::defaults().total_timeout);
}

TEST(ServerHeaders, OrderAndValues) {
  HttpRequest r = HttpRequest::post("https://eu.example.test/api/x");
  with_server_headers(r, "tok", true);
  ASSERT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(r.headers[0], (HttpHeader{"Content-Type", "application/json"}));
  EXPECT_EQ(r.headers[1], (HttpHeader{"Authorization", "Bearer tok"}));
  EXPECT_EQ(r.headers[2].name, "HTTP-Referer");
  EXPECT_TRUE(r.headers[2].value.starts_with("https://"));
  EXPECT_EQ(r.headers[3], (HttpHeader{"X-Title", "Vantrel Desktop"}));
  HttpRequest g = HttpRequest::get("https://eu.example.test/api/y");
  with_server_headers(g, "tok", false);
  EXPECT_EQ(g.headers.size(), 3u);
  EXPECT_EQ(g.headers[0].name, "Authorization");
}

TEST(ApiClientRecords, CostAndOptionsDebugForm) {
  models::OpenRouterResponse response;
  EXPECT_EQ(ApiClient::extract_cost_from_response(response), 0.0);
  response.usage.emplace();
  EXPECT_EQ(ApiClient::extract_cost_from_response(response), 0.0);
  response.usage->cost = 0.0123;
  EXPECT_EQ(ApiClient::extract_cost_from_response(response), 0.0123);

  ApiClientOptions o{"anthropic/claude", 4096, 0.7f, true, "req-1", std::nullopt};
  EXPECT_EQ(o.debug_string(),
            "ApiClientOptions { model: \"anthropic/claude\", max_tokens: 4096, temperature: 0.7, stream: true, "
            "request_id: Some(\"req-1\"), task_type: None }");
}

}  // namespace
}  // namespace vantrel::api_clients
