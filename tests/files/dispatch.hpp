#pragma once
// Invokes a command row the way the page does and waits for its reply.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "file_commands/command_rows.hpp"

namespace vantrel::test {

struct Answer {
  bool ok = false;
  nlohmann::ordered_json value;
  bool timed_out = false;
};

inline Answer invoke(const file_commands::FileCommandContext& ctx, std::string name, nlohmann::json args,
                     framework::Headers headers = {}, std::optional<std::vector<std::uint8_t>> raw = std::nullopt) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto fut = promise->get_future();
  framework::Invocation inv;
  inv.command = std::move(name);
  inv.body = raw ? framework::InvokeBody::from_bytes(std::move(*raw)) : framework::InvokeBody::from_json(std::move(args));
  inv.headers = std::move(headers);
  inv.reply = framework::Reply([promise](bool ok, const framework::ReplyValue& v) { promise->set_value(Answer{ok, v}); });
  if (!file_commands::handle_file_command(std::move(inv), ctx)) return Answer{false, "unknown", false};
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Answer{false, nullptr, true};
  return fut.get();
}

}  // namespace vantrel::test
