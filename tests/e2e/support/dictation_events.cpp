/*
 * Wraps the host bridge's receive function in the page and reads back what the wrapper gathered
 * through WebDriver scripts. The wrapper fills two page arrays, payloads and arrival times, paired
 * by index; the C++ side keeps no state and fetches or empties them on request. Listening has to
 * come first, since without the arrays the readers report an empty list.
 */
#include "dictation_events.hpp"

#include "within.hpp"

namespace vantrel::e2e {
namespace {

// The setter stores into inner, so a page that assigns receive later replaces only the handler
// behind the wrapper. The property is defined before the request is posted, so the reply meets the
// wrapper. Messages carrying the two numbers are swallowed, so the page must not use them itself.
constexpr const char* kListenScript = R"js(
const bridge = window.__VANTREL__;
if (!bridge || typeof bridge.postMessage !== "function") return "no host bridge";
const CALLBACK = 990001, REQUEST = 990002;
window.__VT_E2E_DICTATION__ = [];
window.__VT_E2E_DICTATION_AT__ = [];
let inner = bridge.receive;
const wrapper = (message) => {
  if (message && message.kind === "callback" && message.callback === CALLBACK) {
    const at = performance.now();
    let payload = message.payload && message.payload.payload !== undefined ? message.payload.payload : message.payload;
    if (typeof payload === "string") { try { payload = JSON.parse(payload); } catch (e) {} }
    window.__VT_E2E_DICTATION__.push(payload);
    window.__VT_E2E_DICTATION_AT__.push(at);
    return;
  }
  if (message && message.kind === "reply" && message.id === REQUEST) {
    window.__VT_E2E_DICTATION_LISTENING__ = message.ok;
    return;
  }
  if (typeof inner === "function") inner(message);
};
Object.defineProperty(bridge, "receive", { get: () => wrapper, set: (f) => { inner = f; }, configurable: true });
bridge.postMessage(JSON.stringify({ kind: "invoke", id: REQUEST, key: bridge.invokeKey, cmd: "plugin:event|listen",
                                    payload: { event: "native_dictation_event", handler: CALLBACK } }));
return "ok";
)js";

// A payload that is no object, such as text that failed to parse, still yields "?", so
// dictation_kinds keeps one entry per event.
std::string kind_of(const Json& event) { return event.is_object() ? event.value("eventType", "?") : "?"; }

}  // namespace

// The script's "ok" tells only that the request was posted; the poll waits for the reply. A
// refusal leaves the flag false and is reported only once the timeout has passed.
Outcome<void> listen_for_dictation_events(WebDriverSession& session, std::chrono::milliseconds timeout) {
  auto listening = session.execute(kListenScript);
  if (!listening) return std::unexpected(listening.error());
  if (*listening != "ok") return std::unexpected("the listener could not be installed: " + listening->dump());
  if (!within(timeout, [&] {
        auto ok = session.execute("return window.__VT_E2E_DICTATION_LISTENING__ === true;");
        return ok && *ok == true;
      }))
    return std::unexpected("the dictation events could not be listened for");
  return {};
}

// A failed script gives an empty array too; heard_dictation_events returns the error instead.
Json dictation_events(WebDriverSession& session) {
  auto seen = session.execute("return window.__VT_E2E_DICTATION__ || [];");
  return seen && seen->is_array() ? *seen : Json::array();
}

std::vector<std::string> dictation_kinds(WebDriverSession& session) {
  std::vector<std::string> kinds;
  for (const auto& e : dictation_events(session)) kinds.push_back(kind_of(e));
  return kinds;
}

Outcome<std::vector<HeardEvent>> heard_dictation_events(WebDriverSession& session) {
  // One script reads both arrays, so no event can arrive between the two reads and upset the
  // pairing.
  auto seen = session.execute("return [window.__VT_E2E_DICTATION__ || [], window.__VT_E2E_DICTATION_AT__ || []];");
  if (!seen) return std::unexpected(seen.error());
  const Json& events = (*seen)[0];
  const Json& at = (*seen)[1];
  std::vector<HeardEvent> out;
  for (std::size_t i = 0; i < events.size() && i < at.size(); ++i)
    out.push_back({kind_of(events[i]), at[i].is_number() ? at[i].get<double>() : 0.0});
  return out;
}

Outcome<void> forget_dictation_events(WebDriverSession& session) {
  auto done = session.execute("window.__VT_E2E_DICTATION__ = []; window.__VT_E2E_DICTATION_AT__ = []; return true;");
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace vantrel::e2e
