// The real program on a display whose server stops answering new connections: the program's X
// goes through a relay of this test to the runner's Xvfb, which, once the test holds it, accepts
// every new connection and never answers it (the connections made before go on working). A
// dictation stopped then ends with its FFmpeg stopped, its transcript is copied, never pasted,
// and the next dictation starts and ends as well.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "auth/token_persistence.hpp"
#include "desktop_tools.hpp"
#include "fake_control.hpp"
#include "fake_server.hpp"
#include "headless/display_socket.hpp"
#include "headless/executable_file.hpp"
#include "platform/keychain.hpp"
#include "program_fixture.hpp"

namespace vantrel::e2e {
namespace {

// A display ":number()" that relays each connection to the display of this process's DISPLAY,
// until hold(): from then on a new connection is accepted and never answered.
class HoldableDisplay {
 public:
  HoldableDisplay() {
    const char* real = std::getenv("DISPLAY");
    if (!real || real[0] != ':') return;
    real_ = std::atoi(real + 1);
    const auto listener = test_support::listen_on_a_free_display(431, 11);
    listener_ = listener.fd;
    number_ = listener.number;
    if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HoldableDisplay() {
    if (acceptor_.joinable()) {
      (void)::write(wake_[1], "x", 1);
      acceptor_.join();
    }
    {
      std::lock_guard guard(mutex_);
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : relays_) t.join();
    for (int fd : sockets_) ::close(fd);
    for (int fd : {listener_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return acceptor_.joinable(); }
  int number() const { return number_; }
  int real_number() const { return real_; }
  void hold() { holding_ = true; }
  int held() const { return held_; }

 private:
  void accept_loop() {
    for (;;) {
      pollfd polled[2] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      if (::poll(polled, 2, -1) < 0) continue;
      if (polled[0].revents) return;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard guard(mutex_);
      sockets_.push_back(client);
      if (holding_) {
        ++held_;
        continue;
      }
      int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      socklen_t length = 0;
      sockaddr_un address = test_support::abstract_display_address(real_, length);
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        sockaddr_un path{};
        path.sun_family = AF_UNIX;
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(real_);
        std::memcpy(path.sun_path, name.c_str(), name.size() + 1);
        if (::connect(server, reinterpret_cast<sockaddr*>(&path), sizeof path) != 0) {
          ::close(server);
          ::shutdown(client, SHUT_RDWR);
          continue;
        }
      }
      sockets_.push_back(server);
      relays_.emplace_back([client, server] { copy(client, server); });
      relays_.emplace_back([client, server] { copy(server, client); });
    }
  }
  static void copy(int from, int to) {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(from, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t sent = 0; sent < got;) {
        const ssize_t n = ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
        if (n <= 0) goto end;
        sent += n;
      }
    }
  end:
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  int real_ = -1;
  int listener_ = -1;
  int number_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> holding_{false};
  std::atomic<int> held_{0};
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

// A stand-in for FFmpeg and FFprobe: "-version" succeeds; a recording opens at once and on "q"
// writes a whole 1 s WAV file, appends "quit" to $FAKE_QUIT_FILE and exits 0.
constexpr const char* kFfmpeg = R"SH(#!/bin/bash
if [ "$1" = "-version" ]; then echo "ffmpeg version fake"; exit 0; fi
out="${@: -1}"
le() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
header() { printf "RIFF$(le $(($1 + 36)))WAVEfmt \\x10\\x00\\x00\\x00\\x01\\x00\\x01\\x00\\x80\\x3e\\x00\\x00\\x00\\x7d\\x00\\x00\\x02\\x00\\x10\\x00data$(le $1)"; }
header 0 > "$out"; echo "out_time_us=0"; echo "progress=continue"
read -r line
{ header 32000; head -c 32000 /dev/urandom; } > "$out"
echo quit >> "$FAKE_QUIT_FILE"
exit 0
)SH";

class DictationDisplayTest : public ProgramTest {};

TEST_F(DictationDisplayTest, AStopWhileTheXServerHoldsNewConnectionsEndsTheDictationWithFfmpegStopped) {
  const fs::path scratch = temp->path() / "held-display";
  fs::create_directories(scratch / "tmp");
  vantrel::test_support::write_executable(scratch / "ffmpeg", kFfmpeg, 0700);
  HoldableDisplay display;
  ASSERT_TRUE(display.ok()) << "no relay display could be made";
  // The runner's cookie, under the relay's display number, in an authority file of the program's.
  const fs::path authority = scratch / "Xauthority";
  const fs::path listed = scratch / "xauth.log";
  ASSERT_EQ(run_tool({"/usr/bin/xauth", "list", ":" + std::to_string(display.real_number())}, listed, 10s),
            0);
  std::string cookie;
  {
    std::ifstream in(listed);
    std::string where, kind;
    in >> where >> kind >> cookie;
    ASSERT_EQ(kind, "MIT-MAGIC-COOKIE-1") << test_support::read_file(listed);
  }
  ASSERT_EQ(run_tool({"/usr/bin/xauth", "-f", authority.string(), "add",
                      ":" + std::to_string(display.number()), "MIT-MAGIC-COOKIE-1", cookie},
                     scratch / "xauth-add.log", 10s),
            0);

  auto entry = platform::system_keychain()->open(auth::kKeychainService, auth::kKeychainAccount);
  ASSERT_TRUE(entry) << entry.error().message;
  ASSERT_TRUE((*entry)->set_password(fake_server::make_jwt(fake_server::unix_now() + 3600)));
  LaunchOptions options;
  options.env = {{"DISPLAY", ":" + std::to_string(display.number())},
                 {"XAUTHORITY", authority.string()},
                 {"VANTREL_FFMPEG_PATH", (scratch / "ffmpeg").string()},
                 {"VANTREL_FFPROBE_PATH", (scratch / "ffmpeg").string()},
                 {"FAKE_QUIT_FILE", (scratch / "quit").string()},
                 {"TMPDIR", (scratch / "tmp").string()}};
  ASSERT_NO_FATAL_FAILURE(launch(options));
  auto delivered = invoke("set_dictation_listening_command", {{"listening", true}});
  ASSERT_TRUE(delivered && delivered->ok) << (delivered ? delivered->describe() : delivered.error());
  const std::string transcript = "Said while the display held";
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(script_fake_reply(fake_url, {{"method", "POST"},
                                             {"path", "/api/audio/transcriptions"},
                                             {"status", 200},
                                             {"body", Json{{"text", transcript}}.dump()}}));

  auto dictate = [&](const std::string& quits) {
    auto started = invoke("start_native_dictation_command", Json::object());
    ASSERT_TRUE(started && started->ok) << (started ? started->describe() : started.error()) << logs();
    std::this_thread::sleep_for(700ms);  // longer than the too-short limit
    display.hold();
    auto stopped = invoke("stop_native_dictation_command", Json::object(), 60s);
    ASSERT_TRUE(stopped && stopped->ok) << (stopped ? stopped->describe() : stopped.error()) << logs();
    EXPECT_EQ(test_support::read_file(scratch / "quit"), quits) << "FFmpeg was not stopped\n" << logs();
    // The dictation ended: its transcript was asked for and is not pasted anywhere.
    auto pasted = invoke("vantrel_try_paste_command", Json::object());
    ASSERT_TRUE(pasted) << pasted.error();
    EXPECT_FALSE(pasted->ok);
    EXPECT_NE(pasted->describe().find("Transcript copied, not pasted:"), std::string::npos)
        << pasted->describe();
  };
  ASSERT_NO_FATAL_FAILURE(dictate("quit\n"));
  EXPECT_GE(display.held(), 1) << "the stop made no connection to the held display";
  // The page's copy works on the program's own connection; another application reads it.
  auto copied = invoke("vantrel_set_clipboard_text_command", {{"text", transcript}});
  ASSERT_TRUE(copied && copied->ok) << (copied ? copied->describe() : copied.error());
  EXPECT_TRUE(within(
      kHangGuard, [&] { return read_clipboard(scratch) == transcript; }, 200ms))
      << read_clipboard(scratch);

  // Not left "processing": the next dictation starts and ends the same way.
  ASSERT_NO_FATAL_FAILURE(dictate("quit\nquit\n"));
  auto uploads = fake_requests(fake_url, "/api/audio/transcriptions");
  ASSERT_TRUE(uploads) << uploads.error();
  EXPECT_EQ(uploads->size(), 2u);
  EXPECT_NE(program.log_text().find("The window in front is not known"), std::string::npos) << logs();
  EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace vantrel::e2e
