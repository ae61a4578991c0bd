#pragma once
// Xvfb on a free display number (it picks one and says which), without TCP; ended with the test
// program, also when that is killed.

#include <csignal>
#include <optional>
#include <string>
#include <utility>

#include "hang_guard.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

namespace vantrel::test_support {

class PrivateDisplay {
 public:
  explicit PrivateDisplay(std::string screen = "800x600x24") {
    runtime::ProcessOptions options;
    options.program = "/usr/bin/Xvfb";
    options.args = {"-displayfd", "1", "-screen", "0", std::move(screen), "-nolisten", "tcp"};
    options.stdin_mode = runtime::Stdio::null;
    options.stderr_mode = runtime::Stdio::null;
    options.end_with_parent = true;
    auto started = runtime::Process::start(std::move(options));
    if (!started) return;
    xvfb_.emplace(std::move(*started));
    auto line = runtime::block_on(runtime::with_timeout(kHangGuard, xvfb_->read_stdout_line()));
    if (!line || !*line) return;
    number_ = **line;
  }
  ~PrivateDisplay() {
    if (!xvfb_) return;
    // Asked to end first, so that it removes its socket and lock in /tmp; killed if it does not.
    (void)xvfb_->send_signal(SIGTERM);
    if (!runtime::block_on(xvfb_->wait_for(std::chrono::seconds(10)))) (void)xvfb_->kill();
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool ok() const { return !number_.empty(); }
  // The DISPLAY value (":N") and the server's local socket.
  std::string name() const { return ":" + number_; }
  std::string socket() const { return "/tmp/.X11-unix/X" + number_; }

 private:
  std::optional<runtime::Process> xvfb_;
  std::string number_;
};

}  // namespace vantrel::test_support
