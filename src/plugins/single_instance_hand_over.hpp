#pragma once
// The client side of the single instance: a start that does not get the lock hands its arguments
// and working directory over to the holder, where the address file says it listens, within the
// start's bounds.

#include <chrono>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "plugins/single_instance.hpp"
#include "plugins/single_instance_places.hpp"

namespace vantrel::plugins::instance {

// The most a hand-over may hold; the running instance reads no more.
inline constexpr std::size_t kMaxMessage = 1 << 20;

// The running instance's one-byte answer to a hand-over.
inline constexpr char kTaken = 1;
inline constexpr char kEnding = 2;

// The hand-over as sent: {"args": [...], "cwd": ...}. Arguments and the working folder are
// bytes (a file name in Latin-1, say): each travels as it is, a text when it is UTF-8 and its
// bytes in hexadecimal otherwise (runtime::json::bytes_value), so that the running instance reads
// back exactly what this start was given.
std::string hand_over_message(const std::vector<std::string>& args, const std::string& cwd);

// A hand-over as the running instance reads it: the arguments and the working folder, byte for
// byte as the start sent them; none when the text is not a hand-over. An argument that is neither
// a text nor bytes (a later release's) is left out.
struct HandedOver {
  std::vector<std::string> args;
  std::string cwd;
};
std::optional<HandedOver> read_hand_over_message(std::string_view text);

// Takes the exclusive lock on `lock_fd` (the file `lock_path` in `data`); while another start
// holds it, hands `message` over to that holder, within the bounds of `places`. True: the lock
// is this start's. False: the holder took the hand-over.
Result<bool> take_lock_or_hand_over(const Folder& data, int lock_fd, const std::string& lock_path,
                                    const std::string& message, const InstancePlaces& places);

}  // namespace vantrel::plugins::instance
