#include "plugins/single_instance_hand_over.hpp"

#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "utils/connect_within.hpp"

namespace vantrel::plugins {
namespace {

using instance::kEnding;
using instance::kTaken;
using utils::UniqueFd;
using Clock = std::chrono::steady_clock;
using HandOver = SingleInstance::HandOver;

const log::Logger* logger() { return log::get("app::plugins::single_instance"); }

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(HandOver)>& hook() {
  static std::function<void(HandOver)> h;
  return h;
}

void report_hand_over(HandOver outcome) {
  std::function<void(HandOver)> h;
  {
    std::lock_guard lock(hook_mutex());
    h = hook();
  }
  if (h) h(outcome);
}

// The longest one wait lasts before the start looks at its clock again.
constexpr std::chrono::milliseconds kWaitSlice{100};

// The clock the start's bounds are measured on (the places' own, for tests), and the waits
// toward a deadline on it: each is cut into slices of the steady clock, so that no wait outlasts
// the deadline of the start's clock by more than a slice's start.
class StartClock {
 public:
  explicit StartClock(const InstancePlaces& places) : now_(places.clock) {}
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  // The end, on the steady clock, of the next slice toward `deadline`.
  Clock::time_point slice_end(Clock::time_point deadline) const {
    return Clock::now() + std::clamp<Clock::duration>(deadline - now(), Clock::duration::zero(), kWaitSlice);
  }
  // Waits until `fd` is ready for `events` or the deadline has come; false at the deadline.
  bool wait_ready(int fd, short events, Clock::time_point deadline) const {
    for (;;) {
      if (utils::wait_ready_by(fd, events, slice_end(deadline))) return true;
      if (now() >= deadline) return false;
    }
  }

 private:
  std::function<Clock::time_point()> now_;
};

// What a try to hand over found on the socket.
enum class Reached { nobody, handed_over, ending, other_user, unanswered };

HandOver as_hand_over(Reached reached) {
  switch (reached) {
    case Reached::handed_over: return HandOver::handed_over;
    case Reached::ending: return HandOver::ending;
    case Reached::unanswered: return HandOver::unanswered;
    case Reached::nobody:
    case Reached::other_user: break;
  }
  return HandOver::nobody;
}

// Sends the hand-over to the listener on `addr`, only when that listener runs as this user: one
// of another user learns nothing of the start (no arguments, no folder). Every step is cut at
// `deadline`: the socket never blocks (a listener whose queue is full is nobody for now).
Reached hand_over(const sockaddr_un& addr, const std::string& message, uid_t& peer_uid, Clock::time_point deadline,
                  const StartClock& clock) {
  auto connected = utils::connect_within(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof addr,
                                         clock.slice_end(deadline));
  if (!connected) return Reached::nobody;  // nobody listens, or its queue stayed full for the slice
  const int fd = connected->get();
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) peer.uid = static_cast<uid_t>(-1);
  peer_uid = peer.uid;
  if (peer.uid != ::geteuid()) return Reached::other_user;
  for (std::size_t done = 0; done < message.size();) {
    const ssize_t n = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!clock.wait_ready(fd, POLLOUT, deadline)) return Reached::unanswered;
      continue;
    }
    if (n <= 0) return Reached::nobody;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The running instance's answer. A connection that ends without one (the instance ended while
  // the start was queued on its socket) took nothing: the start asks again.
  const bool in_time = clock.wait_ready(fd, POLLIN, deadline);
  // At the deadline the start stops reading first: an answer sent before that still counts (the
  // running instance took the start), and one sent after it fails there, so that instance never
  // takes a start that has given up.
  if (!in_time) ::shutdown(fd, SHUT_RD);
  char ack = 0;
  ssize_t n = 0;
  do n = ::recv(fd, &ack, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n != 1) return in_time ? Reached::nobody : Reached::unanswered;
  if (ack == kTaken) return Reached::handed_over;
  if (ack == kEnding) return Reached::ending;
  return Reached::nobody;
}

int take_lock(const InstancePlaces& places, int fd) {
  return places.lock ? places.lock(fd, LOCK_EX | LOCK_NB) : ::flock(fd, LOCK_EX | LOCK_NB);
}

}  // namespace

void SingleInstance::set_hand_over_hook(std::function<void(HandOver)> h) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(h);
}

namespace instance {

std::string hand_over_message(const std::vector<std::string>& args, const std::string& cwd) {
  auto list = runtime::json::Value::array();
  for (const auto& a : args) list.push_back(runtime::json::bytes_value(a));
  return runtime::json::to_text(runtime::json::Value{{"args", std::move(list)}, {"cwd", runtime::json::bytes_value(cwd)}});
}

std::optional<HandedOver> read_hand_over_message(std::string_view text) {
  auto message = runtime::json::parse(text);
  if (!message || !message->is_object()) return std::nullopt;
  HandedOver out;
  if (auto it = message->find("args"); it != message->end() && it->is_array())
    for (const auto& a : *it)
      if (auto bytes = runtime::json::bytes_of(a)) out.args.push_back(std::move(*bytes));
  if (auto it = message->find("cwd"); it != message->end())
    if (auto bytes = runtime::json::bytes_of(*it)) out.cwd = std::move(*bytes);
  return out;
}

Result<bool> take_lock_or_hand_over(const Folder& data, int lock_fd, const std::string& lock_path,
                                    const std::string& message, const InstancePlaces& places) {
  const StartClock clock(places);
  // A holder that ends refuses the hand-over: from its first refusal on, the start waits for the
  // lock, asking again now and then (the lock may go to another start that then listens).
  const auto deadline = clock.now() + places.hand_over_wait;
  std::optional<Clock::time_point> ending_since;
  std::string reached_path;  // where the holder said it listens, for the message
  std::string problem;       // why that place cannot be used from here
  bool unanswered = false;
  bool held_seen = false;
  auto next_ask = clock.now();
  for (;;) {
    if (take_lock(places, lock_fd) == 0) return true;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK)
      // Anything but "held" is the file system's: an NFS home without a lock service, say.
      return fail(AppError::IoError("the instance lock " + lock_path + " could not be taken: the file system of the "
                                    "data folder " + data.path + " does not lock files (" + std::strerror(err) +
                                    "); use a data folder on a local file system"));
    if (!held_seen) {
      held_seen = true;
      if (message.size() > kMaxMessage)
        return fail(AppError::IoError("the running instance holds " + lock_path + ", but the arguments of this start (" +
                                      std::to_string(message.size()) + " bytes) are more than it takes (" +
                                      std::to_string(kMaxMessage) + " bytes); nothing was handed over to it"));
      logger()->info("The running instance holds {}; this start hands over to it within {} ms", lock_path,
                     places.hand_over_wait.count());
    }
    const auto until = ending_since ? *ending_since + places.ending_wait : deadline;
    if (const auto now = clock.now(); now >= until) {
      logger()->info("This start gave up {} ms after its bound",
                     std::chrono::duration_cast<std::chrono::milliseconds>(now - until).count());
      if (ending_since)
        return fail(AppError::IoError("the running instance holds " + lock_path + " and is still ending after " +
                                      std::to_string(places.ending_wait.count()) + " ms"));
      return fail(AppError::IoError(
          "the running instance holds " + lock_path + " but " +
          (reached_path.empty() ? std::string("says nowhere that it listens")
                                : (unanswered ? "does not answer on " : "cannot be reached on ") + reached_path) +
          " within " + std::to_string(places.hand_over_wait.count()) +
          " ms (is it stopped, or running on another machine that shares this data folder?)" +
          (problem.empty() ? std::string() : ": " + problem)));
    }
    if (clock.now() >= next_ask) {
      auto listener = read_listener(data);
      if (!listener) return fail(listener.error());
      Reached reached = Reached::nobody;
      uid_t peer = 0;
      if (*listener) {
        reached_path = (*listener)->path;
        problem = (*listener)->problem;
        if (problem.empty()) reached = hand_over((*listener)->addr, message, peer, until, clock);
      }
      report_hand_over(as_hand_over(reached));
      if (reached == Reached::other_user)
        return fail(AppError::IoError("the instance socket " + reached_path + " is served by " + uid_text(peer) +
                                      ", not by this user (" + uid_text(::geteuid()) + "); nothing was handed over to it"));
      if (reached == Reached::handed_over) return false;
      if (reached == Reached::unanswered) unanswered = true;
      const auto now = clock.now();
      if (reached == Reached::ending && !ending_since) {
        ending_since = now;
        logger()->info("The running instance is ending; this start waits for it (at most {} ms) and then runs",
                       places.ending_wait.count());
      }
      next_ask = now + (ending_since ? std::chrono::milliseconds(250) : std::chrono::milliseconds(0));
    }
    // The holder is about to listen, or to end.
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(20), clock.slice_end(until) - Clock::now()));
  }
}

}  // namespace instance
}  // namespace vantrel::plugins
