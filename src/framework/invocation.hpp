#pragma once
// One IPC invocation from a page: the command name, its payload (a JSON value or a raw byte
// body), the request headers, the calling window and web view, where it came from, and a
// one-shot reply.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/app_handle.hpp"

namespace vantrel::framework {

// Request headers; names compare without regard to ASCII case. Values are kept as the bytes the
// page sent.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> entries);

  void append(std::string name, std::string value);
  // The value of the first header with this name.
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const noexcept { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The payload: either a JSON value (normally an object whose members are the arguments) or a raw
// byte body. Copies share the payload.
class InvokeBody {
 public:
  // An empty JSON object.
  InvokeBody();
  static InvokeBody from_json(nlohmann::json value);
  static InvokeBody from_bytes(std::vector<std::uint8_t> bytes);

  bool is_raw() const noexcept { return bytes_ != nullptr; }
  // Preconditions: !is_raw() for json(), is_raw() for bytes().
  const nlohmann::json& json() const;
  const std::vector<std::uint8_t>& bytes() const;

 private:
  std::shared_ptr<const nlohmann::json> json_;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// What the web view reports about the caller: the invoke key the page was given at this start,
// the origin of the calling document, and whether it is the top-level frame.
struct InvokeSource {
  std::string invoke_key;
  std::string origin;
  bool top_frame = false;
};

// A reply value; members keep the order they were written in.
using ReplyValue = nlohmann::ordered_json;

// The one-shot reply channel. Copies share one channel; the first answer (success or error, each a
// JSON value) goes to the page and every later one is ignored. Callable from any thread.
class Reply {
 public:
  using Sink = std::function<void(bool ok, const ReplyValue& value)>;

  Reply() = default;  // a reply that goes nowhere
  explicit Reply(Sink sink);

  // Returns false when the invocation was already answered (the value is dropped).
  bool resolve(const ReplyValue& value) const;
  bool reject(const ReplyValue& value) const;
  // Rejects with a JSON string.
  bool reject_text(std::string_view text) const;
  bool answered() const noexcept;

 private:
  struct State {
    Sink sink;
    std::atomic<bool> answered{false};
  };
  bool send(bool ok, const ReplyValue& value) const;
  std::shared_ptr<State> state_;
};

struct Invocation {
  AppHandle app;
  std::string command;
  InvokeBody body;
  Headers headers;
  std::string window_label;
  std::string webview_label;
  InvokeSource source;
  Reply reply;
};

// The application's command handler: returns true when it knows the name (and then answers
// through the reply, now or later), false for an unknown name without answering.
using InvokeHandler = std::function<bool(Invocation&&)>;

}  // namespace vantrel::framework
