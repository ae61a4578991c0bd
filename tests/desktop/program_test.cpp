// The real program under Xvfb: its page loads (a screenshot is kept in the folder named by
// VANTREL_TEST_OUTPUT, else under TMPDIR), a second start hands over and exits 0 while the first
// logs it and focuses its window, and closing the main window ends the program with exit code 0.
// Its first Xlib call sets Xlib up for threads.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "headless/eventually.hpp"
#include "headless/hang_guard.hpp"
#include "process/child_process.hpp"

// After gtest: Xlib's macros (None, Status) clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using vantrel::test_support::ChildProcess;
using vantrel::test_support::kHangGuard;
using vantrel::test_support::wait_for_text;
using vantrel::test_support::web_processes_of;

ChildProcess spawn(const std::vector<std::string>& args, const fs::path& log,
                   const std::map<std::string, std::optional<std::string>>& env) {
  ChildProcess::Options o;
  o.argv = args;
  o.log = log;
  o.env = env;
  auto started = ChildProcess::start(o);
  EXPECT_TRUE(started) << started.error();
  return started ? std::move(*started) : ChildProcess();
}

// The top-level window whose title is `name` (depth-first below the root).
Window find_window(Display* d, Window w, const std::string& name) {
  char* title = nullptr;
  if (XFetchName(d, w, &title) && title) {
    bool same = name == title;
    XFree(title);
    if (same) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) found = find_window(d, children[i], name);
  if (children) XFree(children);
  return found;
}

// Whether the input focus is on `top` or one of its descendants.
bool focus_within(Display* d, Window top) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  for (Window w = focus; w && w != PointerRoot && w != None;) {
    if (w == top) return true;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
    if (children) XFree(children);
    if (parent == root) return false;
    w = parent;
  }
  return false;
}

// Whether the window shows a drawn page: at least 16 colours in its area (text and controls, not
// an empty or a single-colour window).
bool shows_a_page(Display* d, Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
  XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                            ZPixmap);
  if (!image) return false;
  std::set<unsigned long> colours;
  for (int y = 0; y < a.height && colours.size() < 16; y += 2)
    for (int x = 0; x < a.width && colours.size() < 16; x += 2) colours.insert(XGetPixel(image, x, y));
  XDestroyImage(image);
  return colours.size() >= 16;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// What a window manager sends for the close button.
void request_close(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("vantrel-program-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    env = {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", (home / "run").string()},
           {"XDG_DATA_HOME", (home / "data").string()}, {"XDG_CACHE_HOME", (home / "cache").string()},
           {"XDG_CONFIG_HOME", (home / "config").string()}, {"SPDLOG_LEVEL", "info"}};
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
  }
  void TearDown() override {
    first.stop(5s);
    if (display) XCloseDisplay(display);
    fs::remove_all(home);
  }
  // Starts the program as `first`, logging to `log`, and waits for its main window's page to load.
  void start_until_loaded(const std::string& log, Window& main) {
    first = spawn({VANTREL_PROGRAM}, home / log, env);
    ASSERT_TRUE(wait_for_text(first.log(), kLoaded, kHangGuard)) << first.log_text();
    ASSERT_TRUE(vantrel::test_support::eventually(
        [&] { return (main = find_window(display, DefaultRootWindow(display), "Vantrel")) != 0; }));
  }
  // The close button ends `first` with exit code 0.
  void close_and_expect_a_clean_end(Window main) {
    request_close(display, main);
    auto ended = first.wait_exit(kHangGuard);
    ASSERT_TRUE(ended) << first.log_text();
    EXPECT_EQ(*ended, 0) << first.log_text();
  }

  static constexpr const char* kLoaded = "Window main loaded vantrel://localhost/index.html";
  fs::path home;
  std::map<std::string, std::optional<std::string>> env;
  Display* display = nullptr;
  ChildProcess first;
};

TEST_F(Program, ShowsThePageHandsOverASecondStartAndEndsWhenClosed) {
  first = spawn({VANTREL_PROGRAM}, home / "first.log", env);
  ASSERT_TRUE(wait_for_text(first.log(), "Window main loaded vantrel://localhost/index.html", kHangGuard)) << first.log_text();
  Window main = 0;
  for (auto until = std::chrono::steady_clock::now() + kHangGuard; !main && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms))
    main = find_window(display, DefaultRootWindow(display), "Vantrel");
  ASSERT_NE(main, 0u);

  // The page's first paint, then a screenshot of the window kept.
  EXPECT_TRUE(vantrel::test_support::eventually([&] { return shows_a_page(display, main); }))
      << "the window shows no page";
  const char* out = std::getenv("VANTREL_TEST_OUTPUT");
  fs::path shot = (out && *out ? fs::path(out) : fs::temp_directory_path()) / "main-window.png";
  // Taken beside and renamed into place, so that runs at once into one folder never mix.
  fs::path part = shot.parent_path() / ("main-window." + std::to_string(::getpid()) + ".png");
  std::string cmd = "import -window " + std::to_string(main) + " " + part.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::error_code renamed;
  fs::rename(part, shot, renamed);
  EXPECT_FALSE(renamed) << renamed.message();
  EXPECT_TRUE(fs::exists(shot));

  // Take the focus away, then start again: the second start hands over and exits 0.
  XSetInputFocus(display, DefaultRootWindow(display), RevertToNone, CurrentTime);
  XSync(display, False);
  ChildProcess second = spawn({VANTREL_PROGRAM}, home / "second.log", env);
  auto code = second.wait_exit(kHangGuard);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << second.log_text();
  EXPECT_TRUE(wait_for_text(first.log(), "Another instance tried to launch. Focusing existing window.", kHangGuard));
  bool focused = false;
  for (auto until = std::chrono::steady_clock::now() + kHangGuard; !focused && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms))
    focused = focus_within(display, main);
  EXPECT_TRUE(focused);
  EXPECT_TRUE(first.running()) << "the first instance ended";

  // The close button with the default flags ends the program with exit code 0.
  request_close(display, main);
  auto ended = first.wait_exit(kHangGuard);
  ASSERT_TRUE(ended) << first.log_text();
  EXPECT_EQ(*ended, 0) << first.log_text();
}

// The web views draw with OpenGL or on the CPU (VANTREL_HARDWARE_ACCELERATION, else as the
// machine's OpenGL suggests): either way the window shows the page, and the close ends the program.
TEST_F(Program, ShowsThePageWithAndWithoutOpenGl) {
  for (const char* opengl : {"0", "1"}) {
    SCOPED_TRACE(std::string("VANTREL_HARDWARE_ACCELERATION=") + opengl);
    env["VANTREL_HARDWARE_ACCELERATION"] = opengl;
    Window main = 0;
    ASSERT_NO_FATAL_FAILURE(start_until_loaded(std::string("opengl-") + opengl + ".log", main));
    EXPECT_TRUE(vantrel::test_support::eventually([&] { return shows_a_page(display, main); }))
        << "the window shows no page";
    ASSERT_NO_FATAL_FAILURE(close_and_expect_a_clean_end(main));
  }
}

// A web process that dies (here: killed) leaves no empty window: the page is loaded again and
// drawn, and the program goes on and ends as usual.
TEST_F(Program, APageWhoseWebProcessDiesIsLoadedAgain) {
  Window main = 0;
  ASSERT_NO_FATAL_FAILURE(start_until_loaded("web-process.log", main));
  std::vector<pid_t> web;
  ASSERT_TRUE(vantrel::test_support::eventually([&] { return !(web = web_processes_of(first.pid())).empty(); }))
      << "no web process of the program";
  for (pid_t pid : web) ::kill(pid, SIGKILL);

  ASSERT_TRUE(wait_for_text(first.log(), "Window main: its web process crashed; the page is loaded again", kHangGuard))
      << first.log_text();
  ASSERT_TRUE(vantrel::test_support::eventually([&] { return count_of(first.log_text(), kLoaded) >= 2; }))
      << first.log_text();
  EXPECT_TRUE(vantrel::test_support::eventually([&] { return shows_a_page(display, main); }))
      << "the window shows no page";
  ASSERT_NO_FATAL_FAILURE(close_and_expect_a_clean_end(main));
}

// Xlib is used on threads of the program's own beside GDK's, which is safe only when Xlib was
// set up for threads by XInitThreads before any other Xlib call. A library preloaded into the
// program notes each XInitThreads and XOpenDisplay in the program and who made it. Xlib 1.8 and
// later makes one call itself as it is loaded (from the dynamic loader); older releases do not,
// so the program's own first Xlib call must be XInitThreads, before GTK opens its display.
TEST_F(Program, XlibIsSetUpForThreadsBeforeTheDisplayOpens) {
#ifndef VANTREL_XLIB_CALL_PROBE
  GTEST_SKIP() << "a sanitized program takes no preloaded library";
#else
  const fs::path calls = home / "xlib-calls";
  env["LD_PRELOAD"] = VANTREL_XLIB_CALL_PROBE;
  env["VANTREL_TEST_XLIB_CALLS"] = calls.string();
  first = spawn({VANTREL_PROGRAM}, home / "first.log", env);
  const std::string pid = std::to_string(first.pid());
  // "<function> by <caller>" of the program's calls but Xlib's own at its load; the processes it
  // starts inherit the preload and note theirs under their own pids.
  auto program_calls = [&] {
    std::vector<std::string> out;
    std::ifstream in(calls);
    for (std::string owner, function, caller; in >> owner >> function >> caller;)
      if (owner == pid && !caller.starts_with("ld-linux")) out.push_back(function + " by " + caller);
    return out;
  };
  auto display_opened = [&] {
    const auto seen = program_calls();
    return std::any_of(seen.begin(), seen.end(), [](const std::string& c) { return c.starts_with("XOpenDisplay"); });
  };
  ASSERT_TRUE(vantrel::test_support::eventually([&] { return display_opened() || !first.running(); }))
      << first.log_text();
  const auto seen = program_calls();
  ASSERT_FALSE(seen.empty()) << first.log_text();
  EXPECT_EQ(seen.front(), "XInitThreads by vantrel") << "the first of " << seen.size() << " calls";
  EXPECT_TRUE(display_opened()) << first.log_text();
#endif
}

}  // namespace
