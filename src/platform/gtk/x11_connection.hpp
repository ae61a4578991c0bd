#pragma once
// The program's own connections to the X server, each of which ends within a bound whatever the
// server does: one that accepts a connection and never answers (a hung server, a proxy that
// holds its answers) holds nothing beyond the bound.
//
// A `BoundedXConnection` is an xcb connection on a socket this process connected itself, without
// blocking, to the display named by DISPLAY (":N", "unix:N", "host:N", each with an optional
// ".screen"), authenticated with the MIT-MAGIC-COOKIE-1 of the user's Xauthority entry for it.
// A watchdog of the connection shuts the socket down for reading at the deadline: every wait of
// xcb on it (the setup reply, a request's reply) then ends at once, and the connection is in
// error from then on. xcb reports a broken connection as an error value, never through a
// process-wide handler, so the end of a connection past its deadline concerns nobody else.
//
// `open_x_display_within` opens an Xlib Display (the global shortcuts' grabs and the XInput2
// modifier listener need Xlib's) only from a server that has answered: first the X setup
// exchange on a connection of its own, bounded as above and kept open until the open ends (a
// server that loses its last client resets itself); then XOpenDisplay on a worker thread, awaited
// up to the rest of the bound. Xlib cannot be handed a socket, and its open cannot be
// interrupted; a worker still waiting at the bound (a server that answered the setup and then
// held the next connection) is left to end by itself. It owns everything it touches (its own
// heap state and the Display it may still get, which it closes, and a counter that is never
// destroyed) and logs nothing, so it touches no object that static destruction ends: neither the
// caller nor the end of the program waits for it. While a worker left behind still waits, a
// further open fails at once instead of adding another.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct _XDisplay;
struct xcb_connection_t;

namespace vantrel::platform {

// How long the program waits for the X server on one of its own connections.
inline constexpr std::chrono::milliseconds kXAnswerBound{5000};

// Where a DISPLAY value points: a local socket (its abstract name, tried first as Xlib does,
// then its path) or a TCP address.
struct XDisplayAddress {
  bool local = true;
  std::string host;  // for TCP
  int number = 0;
  int screen = 0;
};
// A failure text for a value that names no display of these forms.
std::expected<XDisplayAddress, std::string> parse_x_display(std::string_view name);

// Why no connection was made: no display to connect to (DISPLAY unset or of no known form, no
// server listening, the server refused us) or a server that did not answer by the deadline.
struct XConnectionFailure {
  bool no_answer = false;
  std::string text;
};

class BoundedXConnection {
 public:
  // The display named by DISPLAY, set up (the server's setup reply accepted) by `deadline`.
  static std::expected<std::unique_ptr<BoundedXConnection>, XConnectionFailure> open(
      std::chrono::steady_clock::time_point deadline);
  ~BoundedXConnection();
  BoundedXConnection(const BoundedXConnection&) = delete;
  BoundedXConnection& operator=(const BoundedXConnection&) = delete;

  xcb_connection_t* get() const { return connection_; }
  // False once the connection broke (the deadline passed, the server went away).
  bool usable() const;

 private:
  struct Watchdog;
  BoundedXConnection(xcb_connection_t* connection, std::unique_ptr<Watchdog> watchdog);
  xcb_connection_t* connection_;
  std::unique_ptr<Watchdog> watchdog_;
};

// An Xlib Display of the display named by DISPLAY, or null (the reason logged) when there is
// none or it did not answer within `bound`.
_XDisplay* open_x_display_within(std::chrono::milliseconds bound = kXAnswerBound);

}  // namespace vantrel::platform
