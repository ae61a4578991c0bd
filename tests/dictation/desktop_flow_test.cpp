// The Linux desktop path for real: a private Xvfb display, the GTK clipboard served from a GTK
// main loop of this process, a Ctrl+V through XTest into a small text window that the test
// opened and focused, the clipboard read back with xclip; the whole dictation through the
// Linux capture candidates from a private PulseAudio daemon playing a tone into a null sink; and
// a transcript that arrives after another X client took the focus: copied, not pasted.

#include <gtest/gtest.h>

#if VANTREL_DICTATION_HAS_GTK

#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>
#include <vector>

#include "dictation_host.hpp"
#include "headless/private_display.hpp"
#include "platform/gtk/gtk_clipboard.hpp"
#include "runtime/process.hpp"
#include "runtime/timeout.hpp"

// Last: Xlib's macros (None, Success, Status, ...) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace vantrel::dictation_test {
namespace {

namespace fs = std::filesystem;

// Xvfb on a free display number; DISPLAY names it while this lives.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    if (xvfb_.ok()) env_.emplace("DISPLAY", xvfb_.name());
  }
  bool ok() const { return xvfb_.ok(); }
  std::string name() const { return xvfb_.name(); }

 private:
  test_support::PrivateDisplay xvfb_;
  std::optional<ScopedEnv> env_;  // ended before the server
};

// A PulseAudio daemon of this test with a null sink (whose monitor is the default source);
// PULSE_SERVER names it while this lives.
class PrivatePulse {
 public:
  PrivatePulse() {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "runtime");
    socket_ = (dir_ / "native").string();
    runtime::ProcessOptions options;
    options.program = "/usr/bin/pulseaudio";
    options.args = {"-n",
                    "--daemonize=no",
                    "--exit-idle-time=-1",
                    "--disable-shm=true",
                    "--use-pid-file=false",
                    "-L",
                    "module-null-sink sink_name=vantrel_test_sink",
                    "-L",
                    "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1"};
    auto env = runtime::current_environment();
    env["HOME"] = (dir_ / "home").string();
    env["XDG_RUNTIME_DIR"] = (dir_ / "runtime").string();
    env["PULSE_RUNTIME_PATH"] = (dir_ / "runtime").string();
    options.env = env;
    options.stdin_mode = runtime::Stdio::null;
    options.stdout_mode = runtime::Stdio::null;
    options.stderr_mode = runtime::Stdio::null;
    options.end_with_parent = true;
    auto started = runtime::Process::start(std::move(options));
    if (!started) return;
    daemon_.emplace(std::move(*started));
    env_.emplace("PULSE_SERVER", "unix:" + socket_);
    ok_ = test_support::eventually(
        [] {
          auto info = runtime::block_on(runtime::run_and_capture("/usr/bin/pactl", {"info"}, 5s));
          return info && info->status.success() &&
                 info->stdout_text.find("Default Source: vantrel_test_sink.monitor") != std::string::npos;
        });
  }
  ~PrivatePulse() {
    env_.reset();
    if (daemon_) (void)daemon_->kill();
  }
  bool ok() const { return ok_; }
  // Plays a WAV into the null sink; returns when it has been played.
  bool play(const fs::path& wav) {
    auto played = runtime::block_on(
        runtime::run_and_capture("/usr/bin/paplay", {"--device=vantrel_test_sink", wav.string()}, 30s));
    return played && played->status.success();
  }

 private:
  test_support::TempFolder dir_;
  std::string socket_;
  std::optional<runtime::Process> daemon_;
  std::optional<ScopedEnv> env_;
  bool ok_ = false;
};

// A GTK main loop on a thread of its own with one small window holding a text entry.
class GtkWindowThread {
 public:
  GtkWindowThread() {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      if (!gtk_init_check(nullptr, nullptr)) {
        ready.set_value(false);
        return;
      }
      window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_default_size(GTK_WINDOW(window_), 320, 80);
      entry_ = gtk_entry_new();
      gtk_container_add(GTK_CONTAINER(window_), entry_);
      gtk_widget_show_all(window_);
      ready.set_value(true);
      gtk_main();
    });
    ok_ = started.get();
  }
  ~GtkWindowThread() {
    if (ok_) post([] { gtk_main_quit(); });
    thread_.join();
  }
  bool ok() const { return ok_; }

  // Queues fn on the GTK thread.
  static void post(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          auto* f = static_cast<std::function<void()>*>(p);
          (*f)();
          delete f;
          return G_SOURCE_REMOVE;
        },
        heap);
  }
  template <typename F>
  static auto on_gtk(F fn) {
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }

  // Raises the window and gives its entry the keyboard focus.
  bool focus() {
    on_gtk([this] {
      gtk_window_present(GTK_WINDOW(window_));
      gtk_widget_grab_focus(entry_);
      if (GdkWindow* w = gtk_widget_get_window(window_)) gdk_window_focus(w, GDK_CURRENT_TIME);
      return 0;
    });
    return test_support::eventually(
        [this] { return on_gtk([this] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window_)) != 0; }); });
  }
  std::string text() {
    return on_gtk([this] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry_))); });
  }
  // The window's X11 id.
  platform::WindowId xid() {
    return on_gtk([this] { return static_cast<platform::WindowId>(GDK_WINDOW_XID(gtk_widget_get_window(window_))); });
  }
  // Focused as the X server has it (GTK's own record may still hold an earlier focus).
  bool focus_on_server() {
    if (!focus()) return false;
    const platform::WindowId self = xid();
    return test_support::eventually([&] { return platform::focused_top_level_window() == self; });
  }
  void clear() {
    on_gtk([this] {
      gtk_entry_set_text(GTK_ENTRY(entry_), "");
      return 0;
    });
  }

 private:
  std::thread thread_;
  GtkWidget* window_ = nullptr;
  GtkWidget* entry_ = nullptr;
  bool ok_ = false;
};

std::string read_clipboard() {
  auto out =
      runtime::block_on(runtime::run_and_capture("/usr/bin/xclip", {"-o", "-selection", "clipboard"}, 10s));
  return out && out->status.success() ? out->stdout_text : std::string("<xclip failed>");
}

// The suite shares one display and one GTK loop (GTK starts once per process).
class DesktopFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool gtk_used = false;
    if (gtk_used) return;
    gtk_used = true;
    display_ = new PrivateDisplay();
    if (display_->ok()) gtk_ = new GtkWindowThread();
  }
  static void TearDownTestSuite() {
    delete gtk_;
    gtk_ = nullptr;
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override {
    if (!display_) GTEST_SKIP() << "GTK starts once per process";
    ASSERT_TRUE(display_->ok()) << "Xvfb could not be started";
    ASSERT_TRUE(gtk_ && gtk_->ok()) << "GTK could not open " << display_->name();
  }

  static inline PrivateDisplay* display_ = nullptr;
  static inline GtkWindowThread* gtk_ = nullptr;
  std::shared_ptr<platform::Clipboard> clipboard =
      platform::gtk_clipboard([](std::function<void()> fn) { GtkWindowThread::post(std::move(fn)); });
};

TEST_F(DesktopFlow, ClipboardPasteAndARealMicrophoneDictation) {
  GtkWindowThread& gtk = *gtk_;

  // The clipboard, byte for byte, read back by another program.
  for (std::string text : {std::string("plain"), std::string("quotes \" ' and \\ backslash"),
                           std::string("two\nlines\n"), std::string("Grüße 日本語 🎤")}) {
    SCOPED_TRACE(text);
    auto set = runtime::block_on(clipboard->set_text(text));
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(read_clipboard(), text);
  }

  // The paste lands in the focused window.
  ASSERT_TRUE(gtk.focus()) << "the text window did not get the focus";
  ASSERT_TRUE(runtime::block_on(clipboard->set_text("pasted by XTest")));
  auto pasted = runtime::block_on(clipboard->paste());
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_TRUE(test_support::eventually([&] { return gtk.text() == "pasted by XTest"; })) << gtk.text();

  // Without an X11 display the paste fails with a clear text; the text stays on the clipboard.
  // No window in front is read then, so a dictation's paste gives that text too.
  EXPECT_TRUE(clipboard->reads_focus());
  {
    ScopedEnv no_display("DISPLAY", std::nullopt);
    EXPECT_FALSE(clipboard->reads_focus());
    auto failed = platform::send_paste_keystroke();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Paste failed: no X11 display is available")) << failed.error();
  }
  EXPECT_EQ(read_clipboard(), "pasted by XTest");

  // The whole dictation: the Linux candidates record the tone from the private daemon.
  PrivatePulse pulse;
  ASSERT_TRUE(pulse.ok()) << "PulseAudio could not be started";
  ScopedEnv a("VANTREL_FFMPEG_PATH", std::nullopt), b("VANTREL_FFPROBE_PATH", std::nullopt);
  test_support::TempFolder tmp;
  const fs::path tone = tmp / "tone.wav";
  auto made = runtime::block_on(
      runtime::run_and_capture("/usr/bin/ffmpeg",
                               {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=16000:duration=1.5", tone.string()},
                               30s));
  ASSERT_TRUE(made && made->status.success());

  DictationHost host;  // the platform's own candidate list
  dictation::install(host.handle(), clipboard);
  host.server.enqueue("POST", "/api/audio/transcriptions",
                      fake_server::Reply::json(200, R"({"text":"Dictated through PulseAudio"})"));
  gtk.clear();
  ASSERT_TRUE(gtk.focus());
  const auto start_called = std::chrono::steady_clock::now();
  auto started = host.app->invoke("start_native_dictation_command", Json::object());
  ASSERT_TRUE(started.ok) << started.text;
  ASSERT_TRUE(pulse.play(tone));
  auto stopped = host.app->invoke("stop_native_dictation_command", Json::object());
  ASSERT_TRUE(stopped.ok) << stopped.text;
  // The recording runs from FFmpeg's open to its quit, both within these two calls.
  const double called_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_called).count();
  ASSERT_TRUE(host.wait_for_event("transcribed"));
  const std::string text = (*host.last_event("transcribed"))["text"];
  // What the page does with the transcript: copy, then paste.
  ASSERT_TRUE(host.app->invoke("vantrel_set_clipboard_text_command", {{"text", text}}).ok);
  ASSERT_TRUE(host.app->invoke("vantrel_try_paste_command", Json::object()).ok);
  EXPECT_EQ(read_clipboard(), "Dictated through PulseAudio");
  EXPECT_TRUE(test_support::eventually([&] { return gtk.text() == "Dictated through PulseAudio"; }))
      << gtk.text();

  auto sent = host.server.requests("/api/audio/transcriptions");
  ASSERT_EQ(sent.size(), 1u);
  const std::string wav = part(sent[0], "file")->content;
  ASSERT_GE(wav.size(), 44u);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
      v = v << 8 | static_cast<unsigned char>(wav[at + static_cast<std::size_t>(i)]);
    return v;
  };
  auto fmt_at = wav.find("fmt ");
  ASSERT_NE(fmt_at, std::string::npos);
  EXPECT_EQ(u32(fmt_at + 8) & 0xFFFF, 1u);  // PCM
  EXPECT_EQ(u32(fmt_at + 8) >> 16, 1u);     // mono
  EXPECT_EQ(u32(fmt_at + 12), 16000u);      // 16 kHz
  EXPECT_EQ(u32(fmt_at + 20) >> 16, 16u);   // 16 bits
  auto data_at = wav.find("data");
  ASSERT_NE(data_at, std::string::npos);
  const double seconds = static_cast<double>(wav.size() - data_at - 8) / 32000.0;
  EXPECT_GT(seconds, 1.2) << seconds;
  EXPECT_LT(seconds, called_seconds) << seconds;
  // The tone is in it: some samples far from silence.
  int loud = 0;
  for (std::size_t i = data_at + 8; i + 1 < wav.size(); i += 2) {
    auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(wav[i]) |
                                            static_cast<unsigned char>(wav[i + 1]) << 8);
    if (sample > 1500 || sample < -1500) ++loud;  // lavfi's sine peaks at an eighth of full scale
  }
  EXPECT_GT(loud, 8000) << "the recording holds no tone";
  const std::int64_t duration = std::stoll(part(sent[0], "durationMs")->content);
  EXPECT_GT(duration, 1400);
  EXPECT_LT(duration, called_seconds * 1000 + 1000);  // measured within the calls (and the transcription)
}

// Another X client: a plain window of a connection of its own, which records the keys it gets.
class OtherClient {
 public:
  OtherClient() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 400, 300, 200, 100, 0, 0, 0xffffff);
    XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  ~OtherClient() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  Window window() const { return window_; }

  // Takes the keyboard focus once the window is shown.
  bool focus() {
    bool viewable = test_support::eventually([&] {
      XWindowAttributes attributes{};
      return XGetWindowAttributes(display_, window_, &attributes) && attributes.map_state == IsViewable;
    });
    if (!viewable) return false;
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    return test_support::eventually([&] {
      Window focus = None;
      int revert = 0;
      XGetInputFocus(display_, &focus, &revert);
      return focus == window_;
    });
  }
  // Types the key through XTest, as the paste does.
  void type(KeySym key) {
    const KeyCode code = XKeysymToKeycode(display_, key);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
  }
  // The key codes pressed in the window so far, in order.
  std::vector<KeyCode> pressed() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == KeyPress && event.xkey.window == window_)
        pressed_.push_back(static_cast<KeyCode>(event.xkey.keycode));
    }
    return pressed_;
  }
  KeyCode code_of(KeySym key) const { return XKeysymToKeycode(display_, key); }
  Display* display() const { return display_; }

 private:
  Display* display_;
  Window window_ = None;
  std::vector<KeyCode> pressed_;
};

// The transcript of a dictation stopped in the text window arrives (the test holds the server's
// answer) after another X client took the focus: it goes on the clipboard, the paste sends
// nothing and says why; back in the text window, it pastes there.
TEST_F(DesktopFlow, ATranscriptArrivingAfterAnotherWindowCameToTheFrontIsCopiedNotPasted) {
  GtkWindowThread& gtk = *gtk_;
  OtherClient other;
  ASSERT_TRUE(other.ok());
  FakeTools tools;
  FixedClock clock;
  DictationHost host({.config = with_candidates({{"fake", "fake", "bytes:4096"}})});
  dictation::install(host.handle(), clipboard);
  const std::string transcript = "Meant for the text window";
  host.server.enqueue("POST", "/api/audio/transcriptions",
                      fake_server::Reply::json(200, Json{{"text", transcript}}.dump()).held_until("late"));
  gtk.clear();
  ASSERT_TRUE(gtk.focus_on_server()) << "the text window did not get the focus";
  ASSERT_TRUE(host.app->invoke("start_native_dictation_command", Json::object()).ok);
  clock.advance(800ms);
  auto stop = host.app->start_invoke("stop_native_dictation_command", Json::object());
  // The upload is held: the dictation stopped with the text window in front.
  ASSERT_TRUE(test_support::eventually([&] { return host.server.held("late") == 1; }));
  ASSERT_TRUE(other.focus()) << "the other client did not get the focus";
  host.server.open_gate("late");
  auto stopped = host.app->wait(stop);
  ASSERT_TRUE(stopped.ok) << stopped.text;
  ASSERT_TRUE(host.wait_for_event("transcribed"));
  EXPECT_EQ((*host.last_event("transcribed"))["text"], transcript);

  // What the page does with it: copy, then paste.
  ASSERT_TRUE(host.app->invoke("vantrel_set_clipboard_text_command", {{"text", transcript}}).ok);
  auto pasted = host.app->invoke("vantrel_try_paste_command", Json::object());
  ASSERT_FALSE(pasted.ok);
  EXPECT_EQ(pasted.error_text(), platform::kNotPastedMessage);
  EXPECT_EQ(read_clipboard(), transcript);
  // Nothing reached the other client before a key typed after the paste's answer.
  other.type(XK_x);
  ASSERT_TRUE(test_support::eventually([&] { return !other.pressed().empty(); }));
  EXPECT_EQ(other.pressed(), std::vector<KeyCode>{other.code_of(XK_x)});
  EXPECT_EQ(gtk.text(), "");

  // The text window in front again: the paste goes there.
  ASSERT_TRUE(gtk.focus_on_server());
  auto again = host.app->invoke("vantrel_try_paste_command", Json::object());
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_TRUE(test_support::eventually([&] { return gtk.text() == transcript; })) << gtk.text();
  EXPECT_EQ(other.pressed(), std::vector<KeyCode>{other.code_of(XK_x)});
}

// A second keyboard group that holds "v" on a lower key code (with the layouts "dvorak,us", the
// key of Dvorak's "k" holds the second group's "v"): the paste still presses the key that types
// "v" in the first group, the one Xlib's XKeysymToKeycode picks.
TEST_F(DesktopFlow, ThePasteSendsTheKeyOfTheFirstGroupThatTypesV) {
  OtherClient other;
  ASSERT_TRUE(other.ok());
  Display* d = other.display();
  const KeyCode v = other.code_of(XK_v);
  const KeyCode lower = other.code_of(XK_a);
  ASSERT_LT(lower, v);
  int per = 0;
  KeySym* row = XGetKeyboardMapping(d, lower, 1, &per);
  ASSERT_TRUE(row && per >= 4);
  const std::vector<KeySym> before(row, row + per);
  XFree(row);
  struct Restore {  // the keyboard map as it was, however the test ends
    Display* d;
    KeyCode code;
    std::vector<KeySym> syms;
    ~Restore() {
      XChangeKeyboardMapping(d, code, static_cast<int>(syms.size()), syms.data(), 1);
      XSync(d, False);
    }
  } restore{d, lower, before};
  std::vector<KeySym> second_group = before;
  second_group[2] = XK_v;
  second_group[3] = XK_V;
  XChangeKeyboardMapping(d, lower, per, second_group.data(), 1);
  XSync(d, False);
  ASSERT_EQ(other.code_of(XK_v), v);
  ASSERT_TRUE(other.focus()) << "the other client did not get the focus";

  ASSERT_TRUE(platform::send_paste_keystroke(std::nullopt, test_support::kHangGuard));
  ASSERT_TRUE(test_support::eventually([&] { return other.pressed().size() >= 2; }));
  EXPECT_EQ(other.pressed(), (std::vector<KeyCode>{other.code_of(XK_Control_L), v}));
}

}  // namespace
}  // namespace vantrel::dictation_test

#endif
