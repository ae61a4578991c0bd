#pragma once
// The text that travels between the page's bridge and the host (frontend/NATIVE_BRIDGE.md): the
// invocation that the page's relay posts, read, and the reply written as the page receives it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "framework/invocation.hpp"

namespace vantrel::framework {

// One invocation as the page posted it.
struct PageMessage {
  std::int64_t id = 0;
  std::string command;
  InvokeBody body;      // the payload; an absent or null payload is an empty object
  InvokeSource source;  // the key the page sent (empty without one), the relay's origin and frame
};

// Reads the relay's envelope {origin, top, text} and the page's message inside it
// ({kind: "invoke", id, key, cmd, payload}). Both are read by the strict reader: it bounds the
// nesting and refuses keys given twice. The error is the line the host writes on standard error
// ("IPC message refused: ...").
std::expected<PageMessage, std::string> read_page_message(std::string_view envelope_text);

// A JSON text that may stand inside a script: U+2028 and U+2029 are line ends in older
// JavaScript, so they are written escaped (they can only occur inside strings).
std::string script_safe(std::string json_text);

// {"kind":"reply","id":<id>,"ok":<ok>,"value" (or "error" when not ok):<value>}, script-safe;
// `value_json` is the answer's JSON text.
std::string reply_message_text(std::int64_t id, bool ok, std::string_view value_json);

}  // namespace vantrel::framework
