/*
 * Holds the data of one page call and its answer. A body has exactly one of its two pointers set,
 * which is how JSON and raw bytes are told apart, and copies share that immutable payload. Copies
 * of a reply share one state, whose atomic flag lets a single answer through.
 */
#include "framework/invocation.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::framework {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Unsigned, so bytes from 0x80 up compare exactly; only 'A' to 'Z' shift, as in 65 + 32 = 97.
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> entries) : entries_(entries) {}

void Headers::append(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : entries_)
    if (ascii_iequal(key, name)) return std::string_view(value);
  return std::nullopt;
}

InvokeBody::InvokeBody() : json_(std::make_shared<const nlohmann::json>(nlohmann::json::object())) {}

InvokeBody InvokeBody::from_json(nlohmann::json value) {
  InvokeBody body;
  body.json_ = std::make_shared<const nlohmann::json>(std::move(value));
  return body;
}

InvokeBody InvokeBody::from_bytes(std::vector<std::uint8_t> bytes) {
  InvokeBody body;
  // The default constructor set an empty object; dropping it keeps just one payload. Even zero
  // bytes count as raw, since the pointer is set.
  body.json_.reset();
  body.bytes_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return body;
}

const nlohmann::json& InvokeBody::json() const {
  static const nlohmann::json null_value;
  return json_ ? *json_ : null_value;
}

const std::vector<std::uint8_t>& InvokeBody::bytes() const {
  static const std::vector<std::uint8_t> empty;
  return bytes_ ? *bytes_ : empty;
}

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

bool Reply::send(bool ok, const ReplyValue& value) const {
  if (!state_) return false;
  // The exchange picks one winner among racing threads. The flag is set before the sink runs, so
  // answered() can be true while delivery is still under way.
  if (state_->answered.exchange(true)) return false;
  if (state_->sink) state_->sink(ok, value);
  return true;
}

bool Reply::resolve(const ReplyValue& value) const { return send(true, value); }
bool Reply::reject(const ReplyValue& value) const { return send(false, value); }
bool Reply::reject_text(std::string_view text) const { return send(false, ReplyValue(std::string(text))); }
bool Reply::answered() const noexcept { return state_ && state_->answered.load(); }

}  // namespace vantrel::framework
