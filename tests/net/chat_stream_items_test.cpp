// The streamed chat's items when the event stream itself is faulty: an event with bytes that are
// not UTF-8 becomes an error item in its place and the answer goes on; a body that ends without
// the blank line after its last event ends the stream normally, without an error item.
#include <gtest/gtest.h>

#include "api_clients/server_proxy_client.hpp"
#include "fake_server.hpp"
#include "platform/testing/memory_keychain.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::api_clients {
namespace {

using fake_server::FakeServer;
using fake_server::make_jwt;
using fake_server::Reply;
using fake_server::unix_now;
using models::StreamEvent;

constexpr const char* kChat = "/api/llm/chat/completions";

std::string chunk(const std::string& content) {
  return "data: {\"id\":\"g\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + content +
         "\"}}]}\n\n";
}

// "chunk <content>", "error <kind> <message>" for every item until the end.
std::vector<std::string> items_of(ServerProxyClient& client, FakeServer& server, std::string body) {
  server.enqueue("POST", kChat, Reply::sse(std::move(body)));
  ApiClientOptions options{"test/model", 100, 0.5f, false, std::nullopt, std::nullopt};
  auto stream = runtime::block_on(client.chat_completion_stream({}, options));
  EXPECT_TRUE(stream);
  std::vector<std::string> out;
  if (!stream) return out;
  for (int guard = 0; guard < 100; ++guard) {
    auto item = runtime::block_on((*stream)->next());
    if (!item) break;
    if (!*item) {
      out.push_back("error " + std::string(error::kind_name(item->error().kind())) + " " + item->error().message());
    } else if (auto* c = (*item)->get_if<StreamEvent::ContentChunk>()) {
      out.push_back("chunk " + c->chunk.choices.at(0).delta.content.value_or(""));
    } else {
      out.push_back("event " + (*item)->debug_string());
    }
  }
  return out;
}

TEST(ChatStreamItems, FaultyEventStreamsGiveTheirItemsInOrder) {
  FakeServer server;
  auto tokens = std::make_shared<auth::TokenManager>(std::make_shared<platform::testing::MemoryKeychain>());
  ASSERT_TRUE(runtime::block_on(tokens->set(make_jwt(unix_now() + 3600))));
  auth::RefreshContext ctx;
  ctx.tokens = tokens;
  ctx.http = std::make_shared<HttpClient>(HttpClientSettings::app_state());
  ctx.server_url = [url = server.base_url()] { return std::optional<std::string>(url); };
  ServerProxyClient client(server.base_url(), ctx);

  const std::string not_utf8 = "SSE error: Malformed event: bytes that are not UTF-8";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> items;
  } cases[] = {
      {"bad bytes between two chunks", chunk("He") + "data: {\"id\":\"g\xFF\"}\n\n" + chunk("llo"),
       {"chunk He", "error NetworkError " + not_utf8, "chunk llo"}},
      {"bad bytes in the type", chunk("a") + "event: \xC0\xAF\n" + chunk("b") + chunk("c"),
       {"chunk a", "error NetworkError " + not_utf8, "chunk c"}},
      {"last event without its blank line", chunk("a") + chunk("b").substr(0, chunk("b").size() - 1), {"chunk a"}},
      {"last line without its end", chunk("a") + "data: {\"id\":\"g\",\"model\"", {"chunk a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(items_of(client, server, c.body), c.items) << c.name;
  EXPECT_EQ(server.request_count(kChat), std::size(cases)) << "no request is sent twice";
}

}  // namespace
}  // namespace vantrel::api_clients
