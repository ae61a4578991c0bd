// The real program under Xvfb: its page loads (a screenshot is saved into the build tree), a
// second start hands over and exits 0 while the first logs it and focuses its window, and
// closing the main window ends the program with exit code 0.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Status) clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  fs::path log;
};

Child spawn(const std::vector<std::string>& args, const fs::path& log, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& e : extra_env) env.push_back(e);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  Child c;
  c.log = log;
  EXPECT_EQ(posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return c;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_for_line(const fs::path& log, const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (read(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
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
    env = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
           "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
           "XDG_CONFIG_HOME=" + (home / "config").string(), "SPDLOG_LEVEL=info"};
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
  }
  void TearDown() override {
    if (first.pid > 0 && !wait_exit(first.pid, 0ms)) {
      ::kill(first.pid, SIGTERM);
      wait_exit(first.pid, 5s);
    }
    if (display) XCloseDisplay(display);
    fs::remove_all(home);
  }
  fs::path home;
  std::vector<std::string> env;
  Display* display = nullptr;
  Child first;
};

TEST_F(Program, ShowsThePageHandsOverASecondStartAndEndsWhenClosed) {
  first = spawn({VANTREL_PROGRAM}, home / "first.log", env);
  ASSERT_TRUE(wait_for_line(first.log, "Window main loaded vantrel://localhost/index.html", 30s)) << read(first.log);
  Window main = 0;
  for (int i = 0; i < 100 && !main; ++i, std::this_thread::sleep_for(50ms))
    main = find_window(display, DefaultRootWindow(display), "Vantrel");
  ASSERT_NE(main, 0u);

  // The page's first paint: give the web process a moment, then keep a screenshot of the window.
  const char* out = std::getenv("VANTREL_TEST_OUTPUT");
  fs::path shot = fs::path(out ? out : ".") / "main-window.png";
  std::this_thread::sleep_for(1500ms);
  std::string cmd = "import -window " + std::to_string(main) + " " + shot.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_TRUE(fs::exists(shot));

  // Take the focus away, then start again: the second start hands over and exits 0.
  XSetInputFocus(display, DefaultRootWindow(display), RevertToNone, CurrentTime);
  XSync(display, False);
  Child second = spawn({VANTREL_PROGRAM}, home / "second.log", env);
  auto code = wait_exit(second.pid, 20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << read(second.log);
  EXPECT_TRUE(wait_for_line(first.log, "Another instance tried to launch. Focusing existing window.", 10s));
  bool focused = false;
  for (int i = 0; i < 100 && !focused; ++i, std::this_thread::sleep_for(50ms)) focused = focus_within(display, main);
  EXPECT_TRUE(focused);
  EXPECT_FALSE(wait_exit(first.pid, 0ms)) << "the first instance ended";

  // The close button with the default flags ends the program with exit code 0.
  request_close(display, main);
  auto ended = wait_exit(first.pid, 20s);
  ASSERT_TRUE(ended) << read(first.log);
  EXPECT_EQ(*ended, 0) << read(first.log);
  first.pid = -1;
}

}  // namespace
