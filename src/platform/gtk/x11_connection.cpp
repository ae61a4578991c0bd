/*
 * Opens X11 connections whose waits for the server end at a deadline, first over xcb and then, for
 * callers that need a Display, through Xlib. DISPLAY is parsed into an address, a socket is
 * connected to it, the matching cookie is looked up, and xcb takes the socket over for the set-up
 * exchange. A watchdog thread started before that exchange shuts the socket's reading side at the
 * deadline, which ends a blocked xcb read; the flag it sets tells a timeout from a refusal. The
 * Xlib path has no such cut, so it runs on a detached thread that its caller can leave behind.
 */
#include "platform/gtk/x11_connection.hpp"

#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "runtime/log.hpp"
#include "runtime/rendezvous.hpp"
#include "utils/connect_within.hpp"
#include "utils/unique_fd.hpp"

namespace vantrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

const log::Logger* logger() { return log::get("app::platform::x11"); }

// Family numbers as the Xauthority lookup expects them. They are not the AF_ constants of the
// socket calls, so cookie_for translates from one to the other.
constexpr unsigned short kFamilyInternet = 0;
constexpr unsigned short kFamilyInternet6 = 6;
constexpr unsigned short kFamilyLocal = 256;
constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";

using Socket = utils::UniqueFd;
using Connected = std::expected<Socket, utils::ConnectFailure>;

// Tries the abstract socket name first, then the socket file, both against the one deadline. The
// number must come from parse_x_display: below 60000 the path has at most 21 bytes and fits
// sun_path.
Connected connect_local(int number, Clock::time_point deadline) {
  const std::string path = fmt::format("/tmp/.X11-unix/X{}", number);
  utils::ConnectFailure last;
  for (bool abstract : {true, false}) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;  // an abstract name starts with a NUL byte
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    // Display 0 gives a path of 17 bytes, and both forms count 18 bytes of sun_path: the abstract
    // one a leading NUL, the file one a trailing NUL. In an abstract name each counted byte
    // belongs to the name, so counting a trailing NUL there would address another socket.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    auto connected = utils::connect_within(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length, deadline);
    if (connected) return connected;
    // A timeout of either attempt is kept, while the text is that of the last one.
    last.timed_out = last.timed_out || connected.error().timed_out;
    last.text = connected.error().text;
  }
  return std::unexpected(utils::ConnectFailure{last.timed_out, fmt::format("cannot connect to {}: {}", path, last.text)});
}

Connected connect_tcp(const std::string& host, int number, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Display 1 is port 6001.
  const std::string port = std::to_string(6000 + number);
  if (int e = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); e != 0)
    return std::unexpected(utils::ConnectFailure{false, fmt::format("cannot resolve {}: {}", host, ::gai_strerror(e))});
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  utils::ConnectFailure last{false, "no address"};
  // Takes the addresses in the resolver's order. They share one deadline, so time spent on the
  // first is lost to the next.
  for (addrinfo* a = found; a; a = a->ai_next) {
    auto connected = utils::connect_within(a->ai_family, a->ai_addr, a->ai_addrlen, deadline);
    if (connected) return connected;
    last.timed_out = last.timed_out || connected.error().timed_out;
    last.text = connected.error().text;
  }
  return std::unexpected(utils::ConnectFailure{last.timed_out, fmt::format("cannot connect to {}:{}: {}", host, port, last.text)});
}

// The user's cookie for this connection, as Xlib would pick it: a local or loopback connection
// is looked up by this host's name, another by the server's address.
struct Cookie {
  std::string name, data;
};
std::optional<Cookie> cookie_for(int fd, bool local, int number) {
  unsigned short family = kFamilyLocal;
  std::string address;
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (!local && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0) {
    if (peer.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
      if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) {
        family = kFamilyInternet;
        address.assign(reinterpret_cast<const char*>(&in->sin_addr), 4);
      }
    } else if (peer.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
      if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
        family = kFamilyInternet6;
        address.assign(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
      }
    }
  }
  if (family == kFamilyLocal) {
    char host[256] = {};
    // The last byte is held back, so the zeroed buffer stays terminated even if the name is cut.
    if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
    address = host;
  }
  const std::string display_number = std::to_string(number);
  char* types[] = {const_cast<char*>(kCookieName.data())};
  const int type_lengths[] = {static_cast<int>(kCookieName.size())};
  // The display number is matched as text, "10" and not 10. The entry found belongs to the caller
  // until XauDisposeAuth.
  Xauth* entry = ::XauGetBestAuthByAddr(family, static_cast<unsigned short>(address.size()), address.data(),
                                        static_cast<unsigned short>(display_number.size()),
                                        display_number.data(), 1, types, type_lengths);
  if (!entry) return std::nullopt;
  // Copied by length because cookie data is binary and may hold zero bytes.
  Cookie cookie{std::string(entry->name, entry->name_length), std::string(entry->data, entry->data_length)};
  ::XauDisposeAuth(entry);
  return cookie;
}

}  // namespace

// Splits a display name into host, display number and screen: ":1.0" is local, number 1, screen 0,
// and "box:10.2" is host box, number 10, screen 2.
std::expected<XDisplayAddress, std::string> parse_x_display(std::string_view name) {
  const auto bad = [&] {
    return std::unexpected(fmt::format("the X11 display \"{}\" is not of a known form", name));
  };
  // The last colon separates the number, since an IPv6 host has colons of its own: "::1:0" is host
  // "::1", display 0.
  const auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return bad();
  XDisplayAddress out;
  std::string_view host = name.substr(0, colon);
  if (auto slash = host.find('/'); slash != std::string_view::npos) {
    const std::string_view protocol = host.substr(slash + 1);
    host = host.substr(0, slash);
    if (protocol == "unix")
      host = {};
    else if (protocol != "tcp" && protocol != "inet" && protocol != "inet6")
      return bad();
  }
  if (host == "unix") host = {};
  out.local = host.empty();
  out.host = std::string(host);
  std::string_view rest = name.substr(colon + 1);
  std::string_view screen;
  if (auto dot = rest.find('.'); dot != std::string_view::npos) {
    screen = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
  }
  // The whole text has to be a number from 0 to 59999: "1x" fails because from_chars stops early,
  // "-1" because of the sign, and an overflowing one by its error code.
  auto parse_number = [](std::string_view text, int& into) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), into);
    return error == std::errc() && end == text.data() + text.size() && into >= 0 && into < 60000;
  };
  if (!parse_number(rest, out.number)) return bad();
  // The screen may be left out, and then keeps its default; one that is given must be valid.
  if (!screen.empty() && !parse_number(screen, out.screen)) return bad();
  return out;
}

// Shuts the socket down for reading at the deadline, unless told first that it is no longer
// needed. Holds a descriptor of its own for the socket, so the shutdown never meets a descriptor
// that xcb closed and the system gave to somebody else.
struct BoundedXConnection::Watchdog {
  // Both descriptors refer to the same socket, so a shutdown through the copy also ends reads on
  // xcb's. The thread starts in the constructor's body, once the members it uses exist.
  Watchdog(int socket, Clock::time_point deadline) : fd(::fcntl(socket, F_DUPFD_CLOEXEC, 0)) {
    thread = std::thread([this, deadline] {
      std::unique_lock guard(mutex);
      // False means the deadline passed with done still unset; the predicate also absorbs spurious
      // wake-ups.
      if (!wake.wait_until(guard, deadline, [this] { return done; }) && fd >= 0) {
        expired = true;  // first: the waits that the shutdown ends see it
        ::shutdown(fd, SHUT_RD);
      }
    });
  }
  ~Watchdog() {
    {
      // Set under the mutex, so the change cannot fall between the thread's check of done and its
      // wait, where the wake-up would be lost.
      std::lock_guard guard(mutex);
      done = true;
    }
    wake.notify_all();
    // Joined before the close, because the thread may still be using fd.
    thread.join();
    if (fd >= 0) ::close(fd);
  }
  int fd;
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::atomic<bool> expired{false};
  std::thread thread;
};

BoundedXConnection::BoundedXConnection(xcb_connection_t* connection, std::unique_ptr<Watchdog> watchdog)
    : connection_(connection), watchdog_(std::move(watchdog)) {}

BoundedXConnection::~BoundedXConnection() {
  watchdog_.reset();  // first: its descriptor is its own, but no shutdown is wanted any more
  xcb_disconnect(connection_);
}

// Replies read before this turns false may be incomplete, so callers ask it after a batch of
// reads. It checks both flags, as xcb may not have noticed the shutdown yet.
bool BoundedXConnection::usable() const {
  return !watchdog_->expired && xcb_connection_has_error(connection_) == 0;
}

std::expected<std::unique_ptr<BoundedXConnection>, XConnectionFailure> BoundedXConnection::open(
    Clock::time_point deadline) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::unexpected(XConnectionFailure{false, "DISPLAY is not set"});
  auto address = parse_x_display(name);
  if (!address) return std::unexpected(XConnectionFailure{false, address.error()});
  auto socket = address->local ? connect_local(address->number, deadline)
                               : connect_tcp(address->host, address->number, deadline);
  // Once the deadline is past, the failure counts as a timeout whatever the last error was.
  if (!socket)
    return std::unexpected(
        XConnectionFailure{socket.error().timed_out || Clock::now() >= deadline, socket.error().text});
  // Has to come before the release below, while the connected socket can still be asked for its
  // peer.
  auto cookie = cookie_for(socket->get(), address->local, address->number);
  // Must run before xcb_connect_to_fd, which blocks until the server answers the set-up.
  auto watchdog = std::make_unique<Watchdog>(socket->get(), deadline);
  if (watchdog->fd < 0)  // without its own descriptor nothing could end the waits at the deadline
    return std::unexpected(XConnectionFailure{false, fmt::format("no descriptor: {}", std::strerror(errno))});
  xcb_auth_info_t auth{};
  // auth only points into cookie, which therefore has to outlive the connect call. Without a
  // cookie the connection is tried unauthenticated.
  if (cookie) {
    auth.namelen = static_cast<int>(cookie->name.size());
    auth.name = cookie->name.data();
    auth.datalen = static_cast<int>(cookie->data.size());
    auth.data = cookie->data.data();
  }
  // From here xcb owns the socket (and closes it, also when the set-up fails).
  xcb_connection_t* connection = xcb_connect_to_fd(socket->release(), cookie ? &auth : nullptr);
  // Read before the move, which leaves watchdog null.
  const bool expired = watchdog->expired;
  // Wrapped before the checks, so both error returns below disconnect and stop the watchdog
  // through the destructor.
  std::unique_ptr<BoundedXConnection> opened(new BoundedXConnection(connection, std::move(watchdog)));
  // Tested before the xcb error: the shutdown causes such an error too, and a timeout would be
  // reported as a refusal.
  if (expired)
    return std::unexpected(
        XConnectionFailure{true, fmt::format("the X server of \"{}\" did not answer in time", name)});
  if (xcb_connection_has_error(connection) != 0)
    return std::unexpected(
        XConnectionFailure{false, fmt::format("the X server of \"{}\" refused the connection", name)});
  return opened;
}

namespace {

// The workers left behind at their bound that still wait in XOpenDisplay. Never destroyed: such
// a worker may end during the program's end.
std::atomic<int>& workers_left_behind() {
  static auto* left = new std::atomic<int>(0);
  return *left;
}

}  // namespace

// Proves with a bounded xcb connection that the server answers, then lets Xlib open its own on a
// worker thread. Returns null on any failure; otherwise the caller owns the display. The bound
// covers the opening, not later calls on the display.
_XDisplay* open_x_display_within(std::chrono::milliseconds bound) {
  // One deadline serves both steps: with a bound of 2 s, a first connection that takes 0.5 s
  // leaves Xlib 1.5 s.
  const auto deadline = Clock::now() + bound;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  // Kept open until Xlib's open has ended: a server whose last client leaves resets itself, and
  // would refuse Xlib's connection meanwhile.
  auto answered = BoundedXConnection::open(deadline);
  if (!answered) {
    logger()->warn("The X11 display is not opened: {}", answered.error().text);
    return nullptr;
  }
  std::atomic<int>* left_behind = &workers_left_behind();
  // Refusing here keeps repeated calls from adding one stuck thread after another.
  if (left_behind->load() > 0) {
    logger()->warn("The X11 display is not opened: an earlier open of it still waits for the X server");
    return nullptr;
  }
  // A worker left behind counts from the moment its caller gives up until it has closed the
  // display it got after all.
  runtime::Rendezvous<Display*> open(
      [left_behind](Display* late) {
        // Null when Xlib's late open failed; the count still has to go down, or later opens would
        // stay refused.
        if (late) XCloseDisplay(late);
        left_behind->fetch_sub(1);
      },
      [left_behind] { left_behind->fetch_add(1); });
  // The worker gets its own copy of the name, as it may outlive this call.
  std::thread([open, display_name = std::string(name)]() mutable {
    open.answer(XOpenDisplay(display_name.c_str()));
  }).detach();
  // Two layers: an empty result means no answer by the deadline, a null display inside it means
  // that Xlib answered and failed.
  auto opened = open.wait_until(deadline);
  if (!opened) {
    logger()->warn("The X11 display \"{}\" is not opened: the X server did not answer in time", name);
    return nullptr;
  }
  if (!*opened) logger()->warn("The X11 display \"{}\" is not opened: Xlib could not open it", name);
  return *opened;
}

}  // namespace vantrel::platform
