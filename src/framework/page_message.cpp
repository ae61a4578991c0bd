/*
 * Turns the text posted by the page's relay into a PageMessage and writes the reply text that goes
 * back. Reading takes two parses, because the envelope carries the page's message as a JSON
 * string: the outer one gives the origin and frame, the inner one the id, command, key and
 * payload. Replies are put together as plain text and pass through script_safe last.
 */
#include "framework/page_message.hpp"

#include <cstdint>
#include <limits>

#include "runtime/json.hpp"

namespace vantrel::framework {
namespace {

using nlohmann::json;

using runtime::json::member;

}  // namespace

std::expected<PageMessage, std::string> read_page_message(std::string_view envelope_text) {
  auto envelope = runtime::json::parse_strict(envelope_text);
  const json* text = envelope && envelope->is_object() ? member(*envelope, "text") : nullptr;
  if (!text || !text->is_string()) return std::unexpected("IPC message refused: not a message of the page bridge");
  auto parsed = runtime::json::parse_strict(text->get_ref<const std::string&>());
  if (!parsed) return std::unexpected("IPC message refused: not an invocation (" + parsed.error().message() + ")");
  json& message = *parsed;
  const json* kind = message.is_object() ? member(message, "kind") : nullptr;
  // The later lookups depend on kind, so a message that is no object, or has no kind, leaves these
  // pointers null and the one test below refuses it.
  const json* id_value = kind ? member(message, "id") : nullptr;
  const json* cmd = kind ? member(message, "cmd") : nullptr;
  const json* key = kind ? member(message, "key") : nullptr;
  if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != "invoke" || !id_value ||
      !id_value->is_number_integer() || !cmd || !cmd->is_string() || (key && !key->is_string()))
    return std::unexpected("IPC message refused: not an invocation");
  // An id the reply could not carry back as it came is refused, never wrapped.
  if (id_value->is_number_unsigned() &&
      id_value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected("IPC message refused: its id is out of range");
  // A missing or mistyped origin or top does not refuse the message: the origin becomes empty and
  // top_frame false.
  const json* origin = member(*envelope, "origin");
  const json* top = member(*envelope, "top");
  PageMessage out;
  out.id = id_value->get<std::int64_t>();
  out.command = cmd->get<std::string>();
  out.source.invoke_key = key ? key->get<std::string>() : "";
  out.source.origin = origin && origin->is_string() ? origin->get<std::string>() : "";
  out.source.top_frame = top && top->is_boolean() && top->get<bool>();
  // The payload is moved out of the message, never copied (it may hold a multi-megabyte text).
  auto payload = message.find("payload");
  out.body = InvokeBody::from_json(payload != message.end() && !payload->is_null() ? std::move(*payload)
                                                                                   : json::object());
  return out;
}

std::string script_safe(std::string text) {
  // One pass: the text is copied only when it holds a line end to escape.
  std::size_t at = text.find("\xE2\x80");
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8, so the third byte decides: an em dash,
  // E2 80 94, is passed over.
  while (at != std::string::npos && !(at + 2 < text.size() && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')))
    at = text.find("\xE2\x80", at + 2);
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::size_t done = 0;
  for (; at != std::string::npos; at = text.find("\xE2\x80", at)) {
    if (at + 2 < text.size() && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
      out.append(text, done, at - done);
      out += text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      at += 3;
      done = at;
    } else {
      at += 2;
    }
  }
  out.append(text, done, std::string::npos);
  return out;
}

std::string reply_message_text(std::int64_t id, bool ok, std::string_view value_json) {
  std::string out;
  // The 64 extra bytes cover the longest frame: 21 before the id, 20 for the lowest id with its
  // sign, 20 for the error form and 1 for the brace make 62.
  out.reserve(value_json.size() + 64);
  out += "{\"kind\":\"reply\",\"id\":";
  out += std::to_string(id);
  out += ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":";
  out += value_json;
  out += '}';
  return script_safe(std::move(out));
}

}  // namespace vantrel::framework
