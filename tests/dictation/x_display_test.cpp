// The program's own X connections against a display that accepts connections and never answers
// (a unix socket of this test under the name of a free display number): the bounded open, the
// focus read and the paste each end within their bound and hold no connection; a dictation
// stopped there has its FFmpeg told to quit while the focus read still waits, ends, and its
// transcript is not pasted. And the paste target of each dictation: a late transcript of an
// earlier dictation is checked against that dictation's window, not the window of a later one.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "dictation_host.hpp"
#include "platform/clipboard.hpp"

#if VANTREL_DICTATION_HAS_GTK
#include "platform/gtk/gtk_clipboard.hpp"
#include "platform/gtk/x11_connection.hpp"
#include "headless/display_socket.hpp"
#include "headless/hang_guard.hpp"
#include "headless/process_guards.hpp"
#endif

namespace vantrel::dictation_test {
namespace {

namespace fs = std::filesystem;

// A clipboard whose focus reads answer the windows the test lists, in order, and which records
// the pastes it was asked for.
class ScriptedFocusClipboard final : public platform::Clipboard {
 public:
  explicit ScriptedFocusClipboard(std::deque<std::optional<platform::WindowId>> focus)
      : focus_(std::move(focus)) {}
  runtime::Task<platform::ClipboardResult> set_text(std::string) override {
    co_return platform::ClipboardResult{};
  }
  runtime::Task<platform::ClipboardResult> paste() override {
    record("paste");
    co_return platform::ClipboardResult{};
  }
  bool reads_focus() const override { return true; }
  runtime::Task<std::optional<platform::WindowId>> focused_window() override {
    std::lock_guard guard(mutex_);
    std::optional<platform::WindowId> next;
    if (!focus_.empty()) {
      next = focus_.front();
      focus_.pop_front();
    }
    co_return next;
  }
  runtime::Task<platform::ClipboardResult> paste_into(platform::WindowId target) override {
    record("paste_into:" + std::to_string(target));
    co_return platform::ClipboardResult{};
  }
  std::vector<std::string> calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard guard(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::deque<std::optional<platform::WindowId>> focus_;
  std::vector<std::string> calls_;
};

// Dictations A and B: A's transcript arrives, B starts and stops in another window (its upload
// held), and only then does the page paste A's transcript: into A's window. B's transcript then
// goes into B's window; C's stop found no window: its transcript is not pasted at all.
TEST(PasteTarget, EachTranscriptIsPastedOnlyIntoTheWindowOfItsOwnDictation) {
  FakeTools tools;
  FixedClock clock;
  DictationHost host({.config = with_candidates({{"fake", "fake", "bytes:4096"}})});
  auto clipboard = std::make_shared<ScriptedFocusClipboard>(
      std::deque<std::optional<platform::WindowId>>{101, 202, std::nullopt});
  dictation::install(host.handle(), clipboard);
  host.server.enqueue("POST", "/api/audio/transcriptions",
                      fake_server::Reply::json(200, R"({"text":"for A"})"));
  host.server.enqueue("POST", "/api/audio/transcriptions",
                      fake_server::Reply::json(200, R"({"text":"for B"})").held_until("b"));
  host.server.enqueue("POST", "/api/audio/transcriptions",
                      fake_server::Reply::json(200, R"({"text":"for C"})"));
  auto dictate = [&] {
    auto started = host.app->invoke("start_native_dictation_command", Json::object());
    ASSERT_TRUE(started.ok) << started.text;
    clock.advance(800ms);
  };
  auto transcripts = [&] {
    std::vector<std::string> out;
    for (const auto& e : host.events()) {
      auto v = Json::parse(e.payload);
      if (e.name == "native_dictation_event" && v["eventType"] == "transcribed") out.push_back(v["text"]);
    }
    return out;
  };
  auto paste = [&] { return host.app->invoke("vantrel_try_paste_command", Json::object()); };

  ASSERT_NO_FATAL_FAILURE(dictate());
  ASSERT_TRUE(host.app->invoke("stop_native_dictation_command", Json::object()).ok);
  // The events reach their listeners after the stop's answer.
  ASSERT_TRUE(test_support::eventually([&] { return transcripts().size() == 1; }));
  ASSERT_EQ(transcripts(), std::vector<std::string>{"for A"});

  ASSERT_NO_FATAL_FAILURE(dictate());
  auto stop_b = host.app->start_invoke("stop_native_dictation_command", Json::object());
  ASSERT_TRUE(test_support::eventually([&] { return host.server.held("b") == 1; }));
  auto late = paste();
  ASSERT_TRUE(late.ok) << late.text;
  EXPECT_EQ(clipboard->calls(), std::vector<std::string>{"paste_into:101"});

  host.server.open_gate("b");
  ASSERT_TRUE(host.app->wait(stop_b).ok);
  ASSERT_TRUE(test_support::eventually([&] { return transcripts().size() == 2; }));
  ASSERT_EQ(transcripts(), (std::vector<std::string>{"for A", "for B"}));
  ASSERT_TRUE(paste().ok);
  EXPECT_EQ(clipboard->calls(), (std::vector<std::string>{"paste_into:101", "paste_into:202"}));

  ASSERT_NO_FATAL_FAILURE(dictate());
  ASSERT_TRUE(host.app->invoke("stop_native_dictation_command", Json::object()).ok);
  ASSERT_TRUE(test_support::eventually([&] { return transcripts().size() == 3; }));
  auto unknown = paste();
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error_text(), platform::kTargetUnknownMessage);
  EXPECT_TRUE(unknown.error_text().starts_with("Transcript copied, not pasted:"));
  EXPECT_EQ(clipboard->calls().size(), 2u) << "a paste went out without a known window";
}

#if VANTREL_DICTATION_HAS_GTK

// A display that accepts connections and never answers: a listening unix socket under the
// abstract name Xlib and xcb try first for ":N" (so nothing is left in /tmp/.X11-unix), N free.
// DISPLAY names it while this lives. It reads and drops what its clients send; only as many setups
// as answer_next() allows get a reply (a server with no screens), and nothing after it.
class NeverAnsweringDisplay {
 public:
  NeverAnsweringDisplay() {
    const auto listener = test_support::listen_on_a_free_display(417, 7);
    listener_ = listener.fd;
    number_ = listener.number;
    if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
    env_.emplace("DISPLAY", fmt::format(":{}", number_));
    thread_ = std::thread([this] { serve(); });
  }
  ~NeverAnsweringDisplay() {
    env_.reset();
    if (thread_.joinable()) {
      (void)::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : clients_) ::close(fd);
    for (int fd : {listener_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return thread_.joinable(); }
  // Connections accepted so far, and those still open now.
  int accepted() const { return accepted_; }
  int open_now() const {
    std::lock_guard guard(mutex_);
    return static_cast<int>(clients_.size());
  }
  // The next n setup requests get a reply.
  void answer_next(int n) {
    std::lock_guard guard(mutex_);
    to_answer_ = n;
  }
  // Hangs up on every client.
  void hang_up() {
    std::lock_guard guard(mutex_);
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void serve() {
    for (;;) {
      std::vector<pollfd> polled{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      {
        std::lock_guard guard(mutex_);
        for (int fd : clients_) polled.push_back({fd, POLLIN, 0});
      }
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;
      if (polled[0].revents) return;
      if (polled[1].revents & POLLIN) {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          std::lock_guard guard(mutex_);
          clients_.push_back(client);
          ++accepted_;
        }
      }
      for (std::size_t i = 2; i < polled.size(); ++i) {
        if (!polled[i].revents) continue;
        char buffer[512];
        if (::read(polled[i].fd, buffer, sizeof buffer) > 0) {
          std::lock_guard guard(mutex_);
          if (seen_.insert(polled[i].fd).second && to_answer_ > 0) {
            --to_answer_;
            (void)::write(polled[i].fd, kSetupReply, sizeof kSetupReply);
          }
          continue;
        }
        std::lock_guard guard(mutex_);
        std::erase(clients_, polled[i].fd);
        seen_.erase(polled[i].fd);
        ::close(polled[i].fd);
      }
    }
  }

  // Success, protocol 11.0, 8 more words: release 0, resource ids 0x00200000 under the mask
  // 0x001fffff, no motion buffer, no vendor, requests up to 65535 words, no screens, no formats,
  // little-endian images, key codes 8 to 255 (all little-endian, as xcb asks on this machine).
  static constexpr unsigned char kSetupReply[40] = {
      1,  0,  11, 0,   0, 0, 8,    0,                          //
      0,  0,  0,  0,   0, 0, 0x20, 0,    0xff, 0xff, 0x1f, 0,  //
      0,  0,  0,  0,   0, 0, 0xff, 0xff, 0,    0,    0,    0,  //
      32, 32, 8,  255, 0, 0, 0,    0};
  int to_answer_ = 0;
  std::set<int> seen_;  // the clients whose setup came
  int listener_ = -1;
  int number_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<int> clients_;
  std::atomic<int> accepted_{0};
  std::optional<ScopedEnv> env_;
};

// Runs fn on a thread of its own; none when it has not returned within the (hang-only) limit.
template <typename F>
auto returned_within(std::chrono::seconds limit, F fn) -> std::optional<decltype(fn())> {
  using R = decltype(fn());
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  std::thread([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); }).detach();
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

TEST(XDisplayBound, TheDisplayNamesOfTheKnownForms) {
  struct Case {
    std::string name;
    bool ok, local;
    std::string host;
    int number, screen;
  };
  for (const Case& c :
       {Case{":0", true, true, "", 0, 0}, Case{":12.1", true, true, "", 12, 1},
        Case{"unix:3", true, true, "", 3, 0}, Case{"box/unix:4.0", true, true, "", 4, 0},
        Case{"localhost:10.0", true, false, "localhost", 10, 0},
        Case{"host.example/tcp:2", true, false, "host.example", 2, 0}, Case{"nodisplay", false},
        Case{":x", false}, Case{":1.", true, true, "", 1, 0}, Case{":-1", false}, Case{"a/smoke:1", false}}) {
    SCOPED_TRACE(c.name);
    auto parsed = platform::parse_x_display(c.name);
    ASSERT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error());
    if (!parsed) {
      EXPECT_NE(parsed.error().find(c.name), std::string::npos);
      continue;
    }
    EXPECT_EQ(parsed->local, c.local);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->number, c.number);
    EXPECT_EQ(parsed->screen, c.screen);
  }
}

// The Xlib open of the shortcuts, the focus read and the paste each return by their bound and
// leave no connection behind.
TEST(XDisplayBound, NoConnectionToADisplayThatNeverAnswersOutlivesItsBound) {
  NeverAnsweringDisplay display;
  ASSERT_TRUE(display.ok()) << "no display number was free";
  constexpr auto bound = 300ms;
  const std::string no_answer = "Paste failed: the X server did not answer in time.";
  int before = 0;
  auto check_ended = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_GT(display.accepted(), before) << "the call never reached the display";
    before = display.accepted();
    EXPECT_TRUE(test_support::eventually([&] { return display.open_now() == 0; }))
        << "a connection is still open";
  };

  auto opened = returned_within(60s, [&] { return platform::open_x_display_within(bound); });
  ASSERT_TRUE(opened) << "the Xlib open waited on";
  EXPECT_EQ(*opened, nullptr);
  check_ended("open");

  auto focused = returned_within(60s, [&] { return platform::focused_top_level_window(bound); });
  ASSERT_TRUE(focused) << "the focus read waited on";
  EXPECT_EQ(*focused, std::nullopt);
  check_ended("focus");

  for (std::optional<platform::WindowId> target : {std::optional<platform::WindowId>{}, {42}}) {
    auto pasted = returned_within(60s, [&] { return platform::send_paste_keystroke(target, bound); });
    ASSERT_TRUE(pasted) << "the paste waited on";
    ASSERT_FALSE(*pasted);
    EXPECT_TRUE(pasted->error().starts_with(no_answer)) << pasted->error();
    check_ended("paste");
  }
}

// A display whose queue of connections is full (a server too busy to take them): the paste
// waits for room up to its bound and then says that the server did not answer; it never hands
// xcb a socket that is not connected, which would read as no display at all.
TEST(XDisplayBound, APasteToADisplayWhoseQueueIsFullSaysItDidNotAnswer) {
  const auto listener = test_support::listen_on_a_free_display(419, 7);
  ASSERT_GE(listener.fd, 0) << "no display number was free";
  std::vector<int> queued;
  struct CloseAll {
    std::vector<int>& fds;
    int listener;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
      ::close(listener);
    }
  } close_all{queued, listener.fd};
  ASSERT_EQ(::listen(listener.fd, 0), 0);
  socklen_t length = 0;
  const sockaddr_un address = test_support::abstract_display_address(listener.number, length);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
    ASSERT_LT(queued.size(), 64u) << "the queue never filled";
  }
  ScopedEnv display("DISPLAY", fmt::format(":{}", listener.number));
  auto pasted = returned_within(60s, [] { return platform::send_paste_keystroke(std::nullopt, 300ms); });
  ASSERT_TRUE(pasted) << "the paste waited on";
  ASSERT_FALSE(*pasted);
  EXPECT_TRUE(pasted->error().starts_with("Paste failed: the X server did not answer in time.")) << pasted->error();
}

// A server that answers a connection's setup and then holds the next one: the Xlib open gives up
// at its bound and leaves its worker waiting; a further open meanwhile gives up at once after its
// answered probe (with a second worker it would wait for its long bound); once the server hangs up
// on the worker, an open starts a worker again.
TEST(XDisplayBound, AnXlibOpenLeftWaitingAtItsBoundIsTheOnlyOne) {
  NeverAnsweringDisplay display;
  ASSERT_TRUE(display.ok()) << "no display number was free";
  display.answer_next(1);
  auto first = returned_within(60s, [] { return platform::open_x_display_within(300ms); });
  ASSERT_TRUE(first) << "the Xlib open waited on";
  EXPECT_EQ(*first, nullptr);
  // The probe, answered and closed; Xlib's own connection, held.
  ASSERT_TRUE(
      test_support::eventually([&] { return display.accepted() == 2 && display.open_now() == 1; }));

  display.answer_next(1);
  auto second =
      returned_within(60s, [] { return platform::open_x_display_within(std::chrono::minutes(10)); });
  ASSERT_TRUE(second) << "the second open waited on";
  EXPECT_EQ(*second, nullptr);
  ASSERT_TRUE(
      test_support::eventually([&] { return display.accepted() == 3 && display.open_now() == 1; }));

  display.hang_up();  // the worker's XOpenDisplay fails and the worker ends
  ASSERT_TRUE(test_support::eventually([&] { return display.open_now() == 0; }));
  // Until the worker has ended, an open makes only its probe; then a probe and a worker's connection.
  bool worker_again = false;
  for (int attempt = 0; attempt < 20 && !worker_again; ++attempt) {
    const int before = display.accepted();
    display.answer_next(1);
    auto again = returned_within(60s, [] { return platform::open_x_display_within(300ms); });
    ASSERT_TRUE(again) << "an open waited on";
    EXPECT_EQ(*again, nullptr);
    worker_again = test_support::eventually([&] { return display.accepted() >= before + 2; }, 3s);
  }
  EXPECT_TRUE(worker_again) << display.accepted() << " connections";
  display.hang_up();
  EXPECT_TRUE(test_support::eventually([&] { return display.open_now() == 0; }));
}

// The runtime's timers slowed down while this lives (so no bound of the runtime's clock passes).
using SlowTimers = vantrel::test_support::ScopedTimeScale;

// Dictations stopped while the display never answers (the clipboard's own bound is long here, so
// each focus read waits until the test hangs up). First with the runtime's timers slowed down, so
// that no bound passes: FFmpeg is told to quit while the focus read still waits; the display hangs
// up and the dictation ends, its window unknown. Then on the runtime's clock: the dictation ends
// after its wait for the window while the read still waits. Neither transcript is pasted.
TEST(XDisplayBound, AStopOnADisplayThatNeverAnswersStopsFfmpegAtOnceAndPastesNothing) {
  FakeTools tools;
  FixedClock clock;
  test_support::TempFolder files;
  ScopedEnv quit_file("FAKE_QUIT_FILE", (files / "quit").string());
  DictationHost host({.config = with_candidates({{"fake", "fake", "gated"}})});
  auto clipboard = platform::gtk_clipboard([](std::function<void()>) {}, std::chrono::minutes(10));
  dictation::install(host.handle(), clipboard);
  for (const char* text : {"said first", "said again"})
    host.server.enqueue("POST", "/api/audio/transcriptions",
                        fake_server::Reply::json(200, Json{{"text", text}}.dump()));
  NeverAnsweringDisplay display;
  ASSERT_TRUE(display.ok()) << "no display number was free";
  auto transcribed = [&](const std::string& text) {
    return test_support::eventually(
        [&] {
          auto last = host.last_event("transcribed");
          return last && (*last)["text"] == text;
        },
        60s);
  };
  auto not_pasted = [&] {
    auto pasted = host.app->invoke("vantrel_try_paste_command", Json::object());
    ASSERT_FALSE(pasted.ok);
    EXPECT_EQ(pasted.error_text(), platform::kTargetUnknownMessage);
  };

  {
    ASSERT_TRUE(host.app->invoke("start_native_dictation_command", Json::object()).ok);
    clock.advance(800ms);
    SlowTimers slow(1000.0);
    auto stop = host.app->start_invoke("stop_native_dictation_command", Json::object());
    ASSERT_TRUE(test_support::eventually([&] { return read_file(files / "quit") == "quit\n"; }, test_support::kHangGuard))
        << "FFmpeg was never told to quit";
    // The focus read has reached the display and has had no answer: FFmpeg's stop did not wait.
    ASSERT_TRUE(test_support::eventually([&] { return display.accepted() == 1; }));
    EXPECT_EQ(display.open_now(), 1);
    EXPECT_EQ(dictation::current_dictation_state(), dictation::DictationRuntime::Processing);
    display.hang_up();
    auto stopped = host.app->wait(stop);
    ASSERT_TRUE(stopped.ok) << stopped.text;
  }
  ASSERT_TRUE(transcribed("said first"));
  ASSERT_NO_FATAL_FAILURE(not_pasted());
  EXPECT_EQ(display.accepted(), 1) << "the paste went to the display";
  ASSERT_TRUE(test_support::eventually([&] { return display.open_now() == 0; }));

  ASSERT_TRUE(host.app->invoke("start_native_dictation_command", Json::object()).ok);
  clock.advance(800ms);
  auto stopped = host.app->invoke("stop_native_dictation_command", Json::object());
  ASSERT_TRUE(stopped.ok) << stopped.text;
  ASSERT_TRUE(transcribed("said again"));
  EXPECT_EQ(read_file(files / "quit"), "quit\nquit\n");
  EXPECT_EQ(dictation::current_dictation_state(), dictation::DictationRuntime::Idle);
  // Ended by its own wait: the focus read still waits on the display.
  EXPECT_EQ(display.accepted(), 2);
  EXPECT_EQ(display.open_now(), 1);
  ASSERT_NO_FATAL_FAILURE(not_pasted());
  EXPECT_EQ(display.accepted(), 2) << "the paste went to the display";

  display.hang_up();
  EXPECT_TRUE(test_support::eventually([&] { return display.open_now() == 0; }));
}

#endif

}  // namespace
}  // namespace vantrel::dictation_test
