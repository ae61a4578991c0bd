#pragma once
// The dictation's progress events ("native_dictation_event") heard in the page as the page's own
// listeners hear them: a listener registered through the host bridge, every other host message
// handed on to the page. Each event is kept with the page's clock (performance.now()) at its
// arrival.

#include <chrono>
#include <string>
#include <vector>

#include "webdriver.hpp"

namespace vantrel::e2e {

// Registers the listener and waits until the program has answered its registration. A page
// loaded again needs it again.
Outcome<void> listen_for_dictation_events(WebDriverSession& session, std::chrono::milliseconds timeout = kHangGuard);

// The payloads heard so far, in order (each as the program sent it, parsed).
Json dictation_events(WebDriverSession& session);
// The "eventType" of every event heard so far.
std::vector<std::string> dictation_kinds(WebDriverSession& session);

struct HeardEvent {
  std::string kind;
  double page_ms = 0;  // performance.now() in the page when it arrived
};
// Every event heard so far with its arrival; an error when the page does not answer.
Outcome<std::vector<HeardEvent>> heard_dictation_events(WebDriverSession& session);

// Forgets the events heard so far (the listener stays).
Outcome<void> forget_dictation_events(WebDriverSession& session);

}  // namespace vantrel::e2e
