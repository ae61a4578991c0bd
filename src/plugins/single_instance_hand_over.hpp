#pragma once
// The client side of the single instance: a start that does not get the lock hands its arguments
// and working directory over to the holder, where the address file says it listens, within the
// start's bounds.

#include <chrono>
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

// The hand-over as sent: {"args": [...], "cwd": "..."}.
std::string hand_over_message(const std::vector<std::string>& args, const std::string& cwd);

// Takes the exclusive lock on `lock_fd` (the file `lock_path` in `data`); while another start
// holds it, hands `message` over to that holder, within the bounds of `places`. True: the lock
// is this start's. False: the holder took the hand-over.
Result<bool> take_lock_or_hand_over(const Folder& data, int lock_fd, const std::string& lock_path,
                                    const std::string& message, const InstancePlaces& places);

}  // namespace vantrel::plugins::instance
