// A grab whose caller gave up stays nobody's: the global-shortcut plug-in talks to an Xvfb of
// this test through a proxy that holds the server's answers, so the service's calls give up at
// their bound while the work is still queued (or waiting in XSync) on the service's thread; once
// the answers flow again and a second configuration runs, only the second one's keys are grabbed
// on the server, and pressing a replaced key does nothing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_table.hpp"
#include "dictation/shortcut_runtime_state.hpp"
#include "framework/app_core.hpp"
#include "headless/headless_app.hpp"
#include "headless/private_display.hpp"
#include "headless/scoped_env.hpp"
#include "plugins/global_shortcut.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "shortcuts/native_modifier_shortcuts.hpp"
#include "shortcuts/shortcut_handlers.hpp"

// Xlib last: its macros (Status, Bool, None) would rename the project's names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vantrel::shortcuts_test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

using test_support::PrivateDisplay;

// A display of its own that forwards every connection to `target` (a socket path): the clients'
// requests always, the server's answers and events only while not held (kept in order meanwhile).
class DisplayProxy {
 public:
  explicit DisplayProxy(std::string target) : target_(std::move(target)) {
    for (int n = 300; n < 700 && listen_fd_ < 0; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      int fd = ::open(lock.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      ::close(fd);
      if (std::filesystem::exists(path) || !listen_on(path)) {
        ::unlink(lock.c_str());
        continue;
      }
      number_ = n;
      lock_ = lock;
      path_ = path;
    }
    if (listen_fd_ < 0) return;
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~DisplayProxy() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    poke();
    if (thread_.joinable()) thread_.join();
    for (auto& c : connections_) {
      ::close(c.client);
      ::close(c.server);
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!lock_.empty()) ::unlink(lock_.c_str());
  }
  bool ok() const { return thread_.joinable(); }
  std::string name() const { return ":" + std::to_string(number_); }

  // No one else connects from now on: the name goes (the connections made stay).
  void seal() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!lock_.empty()) ::unlink(lock_.c_str());
    path_.clear();
    lock_.clear();
  }
  int accepted() const { return accepted_.load(); }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    poke();
  }

 private:
  struct Connection {
    int client = -1;
    int server = -1;
    std::string to_client;  // held answers
  };

  bool listen_on(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      return false;
    }
    listen_fd_ = fd;
    return true;
  }
  void poke() {
    char c = 1;
    if (wake_[1] >= 0) (void)::write(wake_[1], &c, 1);
  }
  static bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void accept_one() {
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", target_.c_str());
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      ::close(server);
      return;
    }
    connections_.push_back(Connection{client, server, {}});
    ++accepted_;
  }
  void serve() {
    for (;;) {
      bool held = false;
      {
        std::lock_guard lock(mutex_);
        if (ending_) return;
        held = held_;
      }
      if (!held) {
        for (auto& c : connections_) {
          if (!c.to_client.empty() && write_all(c.client, c.to_client)) c.to_client.clear();
        }
      }
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (const auto& c : connections_) {
        fds.push_back({c.client, POLLIN, 0});
        fds.push_back({c.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      std::vector<std::size_t> closed;
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        auto& c = connections_[i];
        char buf[65536];
        if (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::read(c.client, buf, sizeof buf);
          if (n <= 0 || !write_all(c.server, std::string(buf, static_cast<std::size_t>(n)))) {
            std::fprintf(stderr, "display proxy: a client's connection ends (%zd, %s)\n", n, std::strerror(errno));
            closed.push_back(i);
          }
        }
        if (fds[3 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::read(c.server, buf, sizeof buf);
          if (n <= 0) {
            std::fprintf(stderr, "display proxy: the server ends a connection (%zd, %s)\n", n, std::strerror(errno));
            closed.push_back(i);
          } else {
            c.to_client.append(buf, static_cast<std::size_t>(n));
            std::lock_guard lock(mutex_);
            if (!held_ && write_all(c.client, c.to_client)) c.to_client.clear();
          }
        }
      }
      for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
        if (it + 1 != closed.rend() && *(it + 1) == *it) continue;
        ::close(connections_[*it].client);
        ::close(connections_[*it].server);
        connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(*it));
      }
      if (fds[0].revents & POLLIN) accept_one();
    }
  }

  std::string target_;
  int number_ = 0;
  std::string lock_, path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  bool held_ = false;
  bool ending_ = false;
  std::vector<Connection> connections_;  // proxy thread only
  std::atomic<int> accepted_{0};
};

// Whether another client holds the accelerator's key on the root window: a grab of it from a
// connection of our own fails with BadAccess then.
bool grabbed_by_someone(const std::string& display_name, unsigned long keysym, unsigned int modifiers) {
  static bool refused = false;
  Display* d = XOpenDisplay(display_name.c_str());
  if (!d) {
    ADD_FAILURE() << "cannot open " << display_name;
    return false;
  }
  refused = false;
  auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) refused = true;
    return 0;
  });
  const KeyCode code = XKeysymToKeycode(d, keysym);
  XGrabKey(d, code, modifiers, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  XUngrabKey(d, code, modifiers, DefaultRootWindow(d));
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return refused;
}

class CountingDictation final : public shortcuts::DictationControl {
 public:
  dictation::DictationRuntime state() override { return dictation::DictationRuntime::Idle; }
  void start() override { ++starts; }
  void finalize() override { ++finalizes; }
  std::atomic<int> starts{0};
  std::atomic<int> finalizes{0};
};

TEST(LateGrab, AGrabWhoseCallerGaveUpIsNeverLeftLive) {
  PrivateDisplay xvfb("640x480x24");
  ASSERT_TRUE(xvfb.ok()) << "no Xvfb";
  DisplayProxy proxy(xvfb.socket());
  ASSERT_TRUE(proxy.ok()) << "no proxy display";
  vantrel::test_support::ScopedEnv display("DISPLAY", proxy.name());

  dictation::reset_shortcut_state_for_tests();
  shortcuts::native_modifier_shortcuts().reset_for_tests();
  auto counting = std::make_shared<CountingDictation>();
  auto plugin = std::make_shared<plugins::GlobalShortcutPlugin>();
  std::atomic<int> video_toggles{0};
  int service_connections = 0;
  {
    framework::Builder builder;
    builder.manage(std::shared_ptr<shortcuts::DictationControl>(counting));
    builder.plugin(plugin);
    ASSERT_TRUE(install_command_table(builder));
    test_support::HeadlessOptions options;
    options.timeout = 120s;  // a configuration against the held display takes its bounds (5 s a call)
    test_support::HeadlessApp app(std::move(builder), std::move(options));
    ASSERT_TRUE(app.ready());
    app.handle().listen(std::string(shortcuts::kShortcutActionEvent),
                        [&](const framework::Event&) { ++video_toggles; });
    auto listening = app.invoke("set_dictation_listening_command", {{"listening", true}});
    ASSERT_TRUE(listening.ok) << listening.text;
    auto service = plugin->service();  // its display is opened while the answers flow
    ASSERT_TRUE(service) << "the service did not start on " << proxy.name();
    // Only the service's connections (its display, and the setup check made before it) go
    // through the proxy: any other opener of DISPLAY fails.
    proxy.seal();
    service_connections = proxy.accepted();
    ASSERT_GE(service_connections, 1);

    proxy.hold();
    auto held = app.invoke("configure_native_shortcuts_command",
                           {{"videoShortcut", "Control+Alt+8"}, {"voiceShortcut", "Control+Alt+1"}});
    ASSERT_TRUE(held.answered);
    if (held.ok) {  // the service's calls gave up; or the whole call at its own bound
      EXPECT_EQ(held.value["video"]["registered"], false) << held.text;
      EXPECT_EQ(held.value["voice"]["registered"], false) << held.text;
    }
    proxy.release();

    auto latest = app.invoke("configure_native_shortcuts_command",
                             {{"videoShortcut", "Control+Alt+9"}, {"voiceShortcut", "Control+Alt+4"}});
    ASSERT_TRUE(latest.ok) << latest.text;
    ASSERT_EQ(latest.value["video"]["registered"], true) << latest.text;
    ASSERT_EQ(latest.value["voice"]["registered"], true) << latest.text;

    const unsigned int ctrl_alt = ControlMask | Mod1Mask;
    EXPECT_FALSE(grabbed_by_someone(xvfb.name(), XK_8, ctrl_alt)) << "the replaced video shortcut is grabbed";
    EXPECT_FALSE(grabbed_by_someone(xvfb.name(), XK_1, ctrl_alt)) << "the replaced voice shortcut is grabbed";
    EXPECT_TRUE(grabbed_by_someone(xvfb.name(), XK_9, ctrl_alt));
    EXPECT_TRUE(grabbed_by_someone(xvfb.name(), XK_4, ctrl_alt));
    EXPECT_FALSE(service->is_registered("Control+Alt+1"));
    EXPECT_FALSE(service->is_registered("Control+Alt+8"));

    // The replaced voice key, then the video key: the service hears X's events in order, so once
    // the video toggle is seen, a live replaced grab would have started a dictation already.
    const std::string xdotool = "DISPLAY=" + xvfb.name() + " xdotool ";
    ASSERT_EQ(std::system((xdotool + "key --delay 50 ctrl+alt+1").c_str()), 0);
    ASSERT_EQ(std::system((xdotool + "key --delay 50 ctrl+alt+9").c_str()), 0);
    ASSERT_TRUE(test_support::eventually([&] { return video_toggles.load() >= 1; }, test_support::kHangGuard));
    EXPECT_EQ(counting->starts.load() + counting->finalizes.load(), 0) << "the replaced voice shortcut acted";
    ASSERT_EQ(std::system((xdotool + "key --delay 50 ctrl+alt+4").c_str()), 0);
    ASSERT_TRUE(test_support::eventually([&] { return counting->starts.load() == 1; }, test_support::kHangGuard));

    (void)app.invoke("clear_native_shortcuts_command");
  }
  EXPECT_EQ(proxy.accepted(), service_connections);
  EXPECT_TRUE(test_support::eventually([&] { return plugin.use_count() == 1; }, test_support::kHangGuard))
      << "the service outlives its application";
  plugin.reset();  // its connection closes before the proxy's
  shortcuts::native_modifier_shortcuts().reset_for_tests();
}

}  // namespace
}  // namespace vantrel::shortcuts_test
