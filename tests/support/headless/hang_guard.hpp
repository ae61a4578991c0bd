#pragma once
// How long a test waits for something it needs (a start, an answer, a page, a window, a file, an
// exit) before it calls it a hang. Never the expected time: a shared machine may be four times
// oversubscribed, and a wait that holds ends as soon as its event comes. A wait that shows that
// something does NOT happen is another matter: it waits for a later event that proves it, or
// stays short.

#include <chrono>

namespace vantrel::test_support {

inline constexpr std::chrono::milliseconds kHangGuard = std::chrono::seconds(120);

}  // namespace vantrel::test_support
