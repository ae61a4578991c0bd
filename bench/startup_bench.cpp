// The start-up benchmark of the desktop program, beside its baseline (a minimal GTK + WebKitGTK
// window loading a static page) measured in the same run, on the same display, in pairs in turn:
//
//   start   spawn to the page loaded: the first screen capture of the window's area that holds a
//           rendered page (at least 16 distinct colours: text, not an empty window), split into
//           native start-up (spawn to the top-level window mapped on the display), page parse
//           (mapped to the web view's "load finished", read from the program's log line
//           "Window main loaded") and first render (load finished to the first capture)
//   memory  the proportional set size of every process of the tree (the UI process, the web
//           process, the network process) 10 s after the page loaded, from
//           /proc/<pid>/smaps_rollup, with its anonymous part beside it; and the resident size
//   cpu     the CPU time of the whole tree over the 30 s after that (with every start-up task of
//           the program running against a fake server on loopback), and the tree's context
//           switches per second over the same 30 s (a timer faster than 1 s doing work shows as
//           more than a few per second), with the threads that woke more than once in 3 s
//
//   stall   the longest time the GTK main loop went without running, from its start (right after
//           gtk_init) to the first capture of the page: a 10 ms timer on the loop writes its ticks
//           (VANTREL_BENCH_LOOP_PROBE, src/framework/gtk/loop_probe.hpp, in both programs), from
//           the same start pairs; and the same again on a slow X server (a proxy display that
//           holds every key grab and ungrab for 50 ms, as a busy or remote server answers them)
//           while the page makes the shortcut calls it makes after a sign-in
//           (VANTREL_BENCH_SHORTCUT_CALLS), in pairs of their own
//   gaps    from the same probe, each run held on for 3 s after its first capture: the number of
//           gaps over 50 ms from the loop's start to 3 s after the first capture, and the longest
//           gap within those 3 s (a gap that began before the capture counts from it), on the
//           plain and on the slow X server
//
// Each figure is printed as "measure <name> <vantrel> <baseline> <ratio>"; nothing here passes or
// fails on a figure. Run it on an X display of its own: bench/run_startup_bench.sh.
//   bench_startup <vantrel> <minimal_window> [start pairs] [idle pairs] [slow X pairs]
// (idle and slow X pairs: 0 leaves that part out; slow X pairs default to the start pairs). With
// VANTREL_BENCH_VARIANT_ENV="NAME=value ..." every round of starts also starts the program with
// those variables ("variant_…" figures), to weigh a setting against the program in one run.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fake_server.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The line both programs write when the main window's page has loaded (WebKit's "load finished").
constexpr std::string_view kLoadedLine = "Window main loaded";

struct Program {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> extra_env;  // NAME=value, in place of an inherited NAME
  bool loop_probe = false;             // VANTREL_BENCH_LOOP_PROBE=<home>/loop-probe.txt
};

struct Running {
  pid_t pid = -1;
  Clock::time_point started;
  std::chrono::system_clock::time_point started_wall;
  fs::path home;
};

std::vector<std::string> environment_for(const fs::path& home, const std::string& server,
                                         const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  std::vector<std::string> dropped = {"HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "XDG_CONFIG_HOME=",
                                      "XDG_RUNTIME_DIR=", "SPDLOG_LEVEL=", "VANTREL_DEV_SERVER_URL="};
  for (const auto& e : extra) dropped.push_back(e.substr(0, e.find('=') + 1));
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    for (const auto& drop : dropped)
      if (v.starts_with(drop)) v.clear();
    if (!v.empty()) env.push_back(v);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  env.push_back("VANTREL_DEV_SERVER_URL=" + server);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

Running launch(const Program& p, const std::string& server) {
  Running r;
  char tmpl[] = "/tmp/vantrel-bench-XXXXXX";
  r.home = ::mkdtemp(tmpl);
  fs::create_directories(r.home / "run");
  fs::permissions(r.home / "run", fs::perms::owner_all);
  auto extra = p.extra_env;
  if (p.loop_probe) extra.push_back("VANTREL_BENCH_LOOP_PROBE=" + (r.home / "loop-probe.txt").string());
  auto env = environment_for(r.home, server, extra);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = p.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (r.home / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // a group of its own: killed as a whole
  posix_spawnattr_setpgroup(&attr, 0);
  r.started_wall = std::chrono::system_clock::now();
  r.started = Clock::now();
  if (posix_spawn(&r.pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return r;
}

void stop(Running& r) {
  if (r.pid <= 0) return;
  ::kill(-r.pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(r.pid, nullptr, WNOHANG) == r.pid) break;
    std::this_thread::sleep_for(10ms);
    if (i == 150) ::kill(-r.pid, SIGKILL);
  }
  ::kill(-r.pid, SIGKILL);
  (void)::waitpid(r.pid, nullptr, WNOHANG);
  r.pid = -1;
  std::error_code ec;
  fs::remove_all(r.home, ec);
}

// The first capture of the window's area that shows a rendered page.
bool page_painted(Display* display) {
  Window root = DefaultRootWindow(display);
  XImage* image = XGetImage(display, root, 0, 0, 1200, 800, AllPlanes, ZPixmap);
  if (!image) return false;
  std::unordered_set<unsigned long> colours;
  for (int y = 0; y < 800 && colours.size() < 16; y += 3)
    for (int x = 0; x < 1200 && colours.size() < 16; x += 3) colours.insert(XGetPixel(image, x, y));
  XDestroyImage(image);
  return colours.size() >= 16;
}

bool blank_screen(Display* display) { return !page_painted(display); }

// True once a top-level window of at least 600 x 400 has been mapped (the program's main window;
// smaller ones, such as a tray icon's, do not count). `events` watches the root's children; the
// sizes come with their creation, so a window that is gone again by now asks the server nothing.
bool main_window_mapped(Display* events, std::map<Window, bool>& large) {
  bool mapped = false;
  while (XPending(events) > 0) {
    XEvent event;
    XNextEvent(events, &event);
    if (event.type == CreateNotify)
      large[event.xcreatewindow.window] = event.xcreatewindow.width >= 600 && event.xcreatewindow.height >= 400;
    else if (event.type == ConfigureNotify)
      large[event.xconfigure.window] = event.xconfigure.width >= 600 && event.xconfigure.height >= 400;
    else if (event.type == MapNotify && large[event.xmap.window])
      mapped = true;
  }
  return mapped;
}

// Windows of the programs come and go while the benchmark looks at the screen: a request about
// one that has just gone is not an error of the benchmark.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// "2026-01-15T09:00:00.123456Z" (UTC) as a point in time.
std::optional<std::chrono::system_clock::time_point> parse_utc(std::string_view text) {
  std::tm tm{};
  unsigned micros = 0;
  int year, month, day, hour, minute, second;
  if (std::sscanf(std::string(text.substr(0, 27)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6uZ", &year, &month, &day,
                  &hour, &minute, &second, &micros) != 7)
    return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::time_t seconds = ::timegm(&tm);
  return std::chrono::system_clock::from_time_t(seconds) + std::chrono::microseconds(micros);
}

// Spawn to the logged "Window main loaded", in milliseconds; nothing when it is not logged (yet).
std::optional<double> loaded_after_ms(const Running& r) {
  std::ifstream log(r.home / "stderr.log");
  for (std::string line; std::getline(log, line);) {
    if (line.find(kLoadedLine) == std::string::npos) continue;
    if (auto at = parse_utc(line))
      return std::chrono::duration<double, std::milli>(*at - r.started_wall).count();
  }
  return std::nullopt;
}

// The longest gap between two ticks of the loop probe from its start to `until_ms` after spawn
// (a gap still open then counts up to that moment); nothing without a probe file.
std::optional<double> longest_loop_gap_ms(const Running& r, double until_ms) {
  std::ifstream in(r.home / "loop-probe.txt");
  const long long spawn_us =
      std::chrono::duration_cast<std::chrono::microseconds>(r.started_wall.time_since_epoch()).count();
  const long long until_us = spawn_us + static_cast<long long>(until_ms * 1000.0);
  long long previous = -1;
  double longest = 0;
  for (long long tick; in >> tick;) {
    const long long at = std::min(tick, until_us);
    if (previous >= 0) longest = std::max(longest, (at - previous) / 1000.0);
    if (tick >= until_us) return longest;
    previous = tick;
  }
  if (previous < 0) return std::nullopt;
  return std::max(longest, (until_us - previous) / 1000.0);
}

// A slow X server in front of the real one: a display of its own whose connections pass every
// request on unchanged, but hold each key grab and ungrab (GrabKey 33, UngrabKey 34) for `delay`
// before it goes on, as a busy or remote X server answers late. Only the program's global-shortcut
// service asks for those; GTK and WebKit pass at full speed (through one more copy).
class SlowGrabDisplay {
 public:
  explicit SlowGrabDisplay(std::chrono::milliseconds delay) : delay_(delay) {
    const char* display = std::getenv("DISPLAY");
    std::string name = display ? display : "";
    if (!name.starts_with(":")) return;
    real_number_ = name.substr(1, name.find('.') == std::string::npos ? std::string::npos : name.find('.') - 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The abstract socket of the first free number from 400 on: nothing is left in the file system.
    for (int n = 400; n < 500 && number_.empty(); ++n) {
      sockaddr_un addr = abstract_address(n);
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), address_length(addr)) == 0) number_ = std::to_string(n);
    }
    if (number_.empty() || ::listen(listener_, 16) != 0) {
      std::fprintf(stderr, "slow X display: no free display number\n");
      number_.clear();
      return;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~SlowGrabDisplay() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : sockets_) ::close(fd);
  }

  bool usable() const { return !number_.empty(); }
  std::string display_name() const { return ":" + number_; }

  // An authority file for the proxy's display: the real display's entries under its number.
  bool write_authority(const fs::path& file) const {
    const char* source = std::getenv("XAUTHORITY");
    std::ifstream in(source ? source : "", std::ios::binary);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    auto field = [&in](std::string& value) {
      unsigned char size[2];
      if (!in.read(reinterpret_cast<char*>(size), 2)) return false;
      value.resize(static_cast<std::size_t>(size[0] << 8 | size[1]));
      return static_cast<bool>(in.read(value.data(), static_cast<std::streamsize>(value.size())));
    };
    auto put = [&out](const std::string& value) {
      const char size[2] = {static_cast<char>(value.size() >> 8), static_cast<char>(value.size() & 0xff)};
      out.write(size, 2);
      out.write(value.data(), static_cast<std::streamsize>(value.size()));
    };
    bool any = false;
    for (;;) {
      char family[2];
      std::string address, number, auth_name, auth_data;
      if (!in.read(family, 2) || !field(address) || !field(number) || !field(auth_name) || !field(auth_data)) break;
      if (number != real_number_) continue;
      out.write(family, 2);
      put(address);
      put(number_);
      put(auth_name);
      put(auth_data);
      any = true;
    }
    return any && static_cast<bool>(out);
  }

 private:
  static sockaddr_un abstract_address(const std::string& number) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + number;
    std::memcpy(addr.sun_path + 1, path.data(), path.size());  // sun_path[0] == 0: abstract
    return addr;
  }
  static sockaddr_un abstract_address(int number) { return abstract_address(std::to_string(number)); }
  static socklen_t address_length(const sockaddr_un& addr) {
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(addr.sun_path + 1));
  }

  // The real server: its abstract socket, else its socket file.
  int connect_real() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = abstract_address(real_number_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), address_length(addr)) == 0) return fd;
    sockaddr_un file{};
    file.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + real_number_;
    std::memcpy(file.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&file), sizeof file) == 0) return fd;
    ::close(fd);
    return -1;
  }

  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const int server = connect_real();
      if (server < 0) {
        ::close(client);
        continue;
      }
      std::lock_guard lock(mutex_);
      sockets_.push_back(client);
      sockets_.push_back(server);
      threads_.emplace_back([this, client, server] { requests(client, server); });
      threads_.emplace_back([client, server] { copy(server, client); });
    }
  }

  static bool read_all(int fd, unsigned char* out, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::read(fd, out, size);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      out += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  static bool write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  static void copy(int from, int to) {
    unsigned char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !write_all(to, buffer, static_cast<std::size_t>(n))) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  // The client's side: the connection setup, then one request at a time (X11 framing, with the
  // BIG-REQUESTS form), each key grab held before it is passed on.
  void requests(int client, int server) const {
    std::vector<unsigned char> buffer(12);
    auto done = [&] {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
    };
    if (!read_all(client, buffer.data(), 12)) return done();
    const bool little = buffer[0] == 'l';
    auto u16 = [little](const unsigned char* p) { return little ? p[0] | p[1] << 8 : p[0] << 8 | p[1]; };
    auto u32 = [little](const unsigned char* p) {
      return little ? std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24
                    : std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[0]) << 24;
    };
    auto padded = [](std::size_t n) { return (n + 3) & ~std::size_t(3); };
    const std::size_t setup = 12 + padded(u16(&buffer[6])) + padded(u16(&buffer[8]));
    buffer.resize(setup);
    if (!read_all(client, buffer.data() + 12, setup - 12) || !write_all(server, buffer.data(), setup)) return done();
    for (;;) {
      buffer.resize(8);
      if (!read_all(client, buffer.data(), 4)) return done();
      std::size_t header = 4;
      std::size_t length = static_cast<std::size_t>(u16(&buffer[2])) * 4;
      if (length == 0) {
        if (!read_all(client, buffer.data() + 4, 4)) return done();
        header = 8;
        length = static_cast<std::size_t>(u32(&buffer[4])) * 4;
      }
      if (length < header) return done();
      buffer.resize(length);
      if (!read_all(client, buffer.data() + header, length - header)) return done();
      if (buffer[0] == 33 || buffer[0] == 34) std::this_thread::sleep_for(delay_);
      if (!write_all(server, buffer.data(), length)) return done();
    }
  }

  std::chrono::milliseconds delay_;
  std::string real_number_;
  std::string number_;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
};

// Every process of the tree below (and including) the root.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    children[ppid].push_back(std::stoi(name));
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (pid_t c : children[out[i]]) out.push_back(c);
  return out;
}

std::string comm_of(const fs::path& dir) {
  std::ifstream in(dir / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The part of the tree a process belongs to: "ui" (the program itself), "web", "network", "other".
std::string role_of(pid_t root, pid_t pid) {
  if (pid == root) return "ui";
  const std::string name = comm_of("/proc/" + std::to_string(pid));
  if (name.starts_with("WebKitWebProces")) return "web";
  if (name.starts_with("WebKitNetworkPr")) return "network";
  return "other";
}

struct Memory {
  double pss = 0, pss_anon = 0, rss = 0;  // MB
};

// Per role, and "all": proportional set size (each shared page split among the processes that
// map it, so libraries the three processes share count once), its anonymous part, and RSS.
std::map<std::string, Memory> tree_memory(pid_t root) {
  std::map<std::string, Memory> out;
  for (pid_t p : process_tree(root)) {
    const std::string role = role_of(root, p);
    std::ifstream rollup("/proc/" + std::to_string(p) + "/smaps_rollup");
    Memory m;
    for (std::string line; std::getline(rollup, line);) {
      if (line.starts_with("Pss:")) m.pss += std::stod(line.substr(4)) / 1024.0;
      if (line.starts_with("Pss_Anon:")) m.pss_anon += std::stod(line.substr(9)) / 1024.0;
      if (line.starts_with("Rss:")) m.rss += std::stod(line.substr(4)) / 1024.0;
    }
    for (const std::string& key : {role, std::string("all")}) {
      out[key].pss += m.pss;
      out[key].pss_anon += m.pss_anon;
      out[key].rss += m.rss;
    }
  }
  return out;
}

struct CpuSample {
  std::map<std::string, double> cpu_seconds;  // per role, and "all"
  // Context switches per thread, keyed by "process/thread name [tid]".
  std::map<std::string, double> by_thread;
};

CpuSample tree_cpu(pid_t root) {
  CpuSample s;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (pid_t p : process_tree(root)) {
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
      std::istringstream rest(line.substr(line.rfind(')') + 2));
      std::vector<std::string> f;
      for (std::string x; rest >> x;) f.push_back(x);
      if (f.size() > 12) {
        const double seconds = (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
        s.cpu_seconds[role_of(root, p)] += seconds;
        s.cpu_seconds["all"] += seconds;
      }
    }
    // Context switches of every thread (the process's own line only counts its main thread).
    std::error_code ec;
    const std::string process = comm_of("/proc/" + std::to_string(p));
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      std::ifstream status(task.path() / "status");
      double n = 0;
      for (std::string l; std::getline(status, l);)
        if (l.starts_with("voluntary_ctxt_switches:") || l.starts_with("nonvoluntary_ctxt_switches:"))
          n += std::stod(l.substr(l.find(':') + 1));
      s.by_thread[process + "/" + comm_of(task.path()) + " [" + task.path().filename().string() + "]"] = n;
    }
  }
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return std::nan("");
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double minimum(const std::vector<double>& v) {
  return v.empty() ? std::nan("") : *std::min_element(v.begin(), v.end());
}

// One start: the three steps in milliseconds since spawn (nan where a step was not seen), the
// loop's longest stall before the first capture, and its gaps up to 3 s after it (nan without the
// probe).
struct Start {
  double mapped = std::nan(""), loaded = std::nan(""), painted = -1;
  double stall = std::nan("");
  double gaps_over_50ms = std::nan(""), stall_after_render = std::nan("");
};

// How long a run is watched after its first capture, and the gap that counts as a stall.
constexpr double kAfterRenderMs = 3000;
constexpr double kLongGapMs = 50;

struct LoopGaps {
  int over_limit = 0;    // gaps longer than kLongGapMs from the probe's start to `until_ms`
  double longest_after = 0;  // the longest part of a gap within [from_ms, until_ms]
};

// The gaps between ticks of the loop probe up to `until_ms` after spawn (a gap still open then
// counts up to that moment); nothing without a probe file.
std::optional<LoopGaps> loop_gaps(const Running& r, double from_ms, double until_ms) {
  std::ifstream in(r.home / "loop-probe.txt");
  const long long spawn_us =
      std::chrono::duration_cast<std::chrono::microseconds>(r.started_wall.time_since_epoch()).count();
  const long long from_us = spawn_us + static_cast<long long>(from_ms * 1000.0);
  const long long until_us = spawn_us + static_cast<long long>(until_ms * 1000.0);
  LoopGaps out;
  long long previous = -1;
  auto gap = [&](long long begin, long long end) {
    if ((end - begin) / 1000.0 > kLongGapMs) ++out.over_limit;
    const long long a = std::max(begin, from_us), b = std::min(end, until_us);
    if (b > a) out.longest_after = std::max(out.longest_after, (b - a) / 1000.0);
  };
  for (long long tick; in >> tick;) {
    const long long at = std::min(tick, until_us);
    if (previous >= 0) gap(previous, at);
    if (tick >= until_us) return out;
    previous = tick;
  }
  if (previous < 0) return std::nullopt;
  gap(previous, until_us);
  return out;
}

Start start_once(Display* display, const Program& p, const std::string& server, Running* keep = nullptr) {
  for (int i = 0; i < 300 && !blank_screen(display); ++i) std::this_thread::sleep_for(10ms);
  Display* events = XOpenDisplay(nullptr);
  XSelectInput(events, DefaultRootWindow(events), SubstructureNotifyMask);
  XSync(events, True);
  Running r = launch(p, server);
  std::map<Window, bool> large;
  Start s;
  auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - r.started).count(); };
  while (Clock::now() - r.started < 30s) {
    if (std::isnan(s.mapped) && main_window_mapped(events, large)) s.mapped = since();
    if (page_painted(display)) {
      s.painted = since();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  XCloseDisplay(events);
  // The load line may come a moment after the first capture; it is read from the log.
  for (int i = 0; i < 100 && s.painted >= 0; ++i) {
    if (auto at = loaded_after_ms(r)) {
      s.loaded = *at;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (p.loop_probe && s.painted >= 0) {
    if (auto gap = longest_loop_gap_ms(r, s.painted)) s.stall = *gap;
    // The probe's ticks go on to the file; the run is watched for the stretch after the capture.
    const auto until = r.started + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double, std::milli>(s.painted + kAfterRenderMs));
    std::this_thread::sleep_until(until + 50ms);
    if (auto gaps = loop_gaps(r, s.painted, s.painted + kAfterRenderMs)) {
      s.gaps_over_50ms = gaps->over_limit;
      s.stall_after_render = gaps->longest_after;
    }
  }
  if (keep)
    *keep = r;
  else
    stop(r);
  return s;
}

struct Idle {
  std::map<std::string, Memory> memory;
  std::map<std::string, double> cpu_seconds;
  double switches_per_s = 0;
  // The threads that woke more than once in 3 s over the idle stretch, busiest first.
  std::vector<std::pair<double, std::string>> busy_threads;
};

Idle idle_once(Display* display, const Program& p, const std::string& server) {
  Running r;
  (void)start_once(display, p, server, &r);
  std::this_thread::sleep_for(10s);
  Idle f;
  f.memory = tree_memory(r.pid);
  CpuSample before = tree_cpu(r.pid);
  std::this_thread::sleep_for(30s);
  CpuSample after = tree_cpu(r.pid);
  for (const auto& [role, seconds] : after.cpu_seconds) f.cpu_seconds[role] = seconds - before.cpu_seconds[role];
  // Counted per thread: a thread that ended meanwhile takes its count with it, so the difference
  // of the two sums could even come out negative.
  double switches = 0;
  for (const auto& [thread, n] : after.by_thread) {
    auto was = before.by_thread.find(thread);
    const double delta = n - (was == before.by_thread.end() ? 0 : was->second);
    switches += delta;
    if (delta / 30.0 > 1.0 / 3.0) f.busy_threads.emplace_back(delta / 30.0, thread);
  }
  f.switches_per_s = switches / 30.0;
  std::sort(f.busy_threads.rbegin(), f.busy_threads.rend());
  stop(r);
  return f;
}

void measure(const char* name, double vantrel, double baseline, int decimals) {
  const double ratio = vantrel / baseline;
  if (std::isfinite(ratio))
    std::printf("measure %s %.*f %.*f %.2f\n", name, decimals, vantrel, decimals, baseline, ratio);
  else
    std::printf("measure %s %.*f %.*f n/a\n", name, decimals, vantrel, decimals, baseline);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <vantrel> <minimal_window> [start pairs] [idle pairs] [slow X pairs]\n",
                 argv[0]);
    return 2;
  }
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const int idle_runs = argc > 4 ? std::max(0, std::atoi(argv[4])) : 1;
  const int slow_runs = argc > 5 ? std::max(0, std::atoi(argv[5])) : runs;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X display: run under bench/run_startup_bench.sh\n");
    return 2;
  }
  XSetErrorHandler(ignore_x_error);
  vantrel::fake_server::FakeServer server;
  // The program writes its "Window main loaded" line at info level; every other target keeps
  // its default (errors only).
  Program vantrel{"vantrel", {argv[1]}, {"SPDLOG_LEVEL=error,app::framework::gtk::gtk_backend=info"}, true};
  Program minimal{"minimal window", {argv[2]}, {}, true};
  const Program* programs[] = {&vantrel, &minimal};
  // VANTREL_BENCH_VARIANT_ENV="NAME=value ...": the program once more with these variables, as a
  // third start of every round, so a setting is weighed against the program as it is in one run.
  Program variant = vantrel;
  variant.name = "variant";
  if (const char* wanted = std::getenv("VANTREL_BENCH_VARIANT_ENV")) {
    std::istringstream words(wanted);
    for (std::string word; words >> word;)
      if (word.find('=') != std::string::npos) variant.extra_env.push_back(word);
  }
  const bool with_variant = variant.extra_env.size() > vantrel.extra_env.size();
  std::vector<const Program*> in_turn = {&vantrel, &minimal};
  if (with_variant) in_turn.push_back(&variant);

  std::map<std::string, std::vector<Start>> starts;
  // Per round, each start against the bare window's of the same round (a load that changes
  // between rounds moves both alike).
  std::map<std::string, std::vector<double>> round_ratios;
  // Warm-up (caches, fontconfig), then the programs in turn, round by round; each round begins
  // with the next program, so none always follows the same one.
  for (const Program* p : in_turn) (void)start_once(display, *p, server.base_url());
  for (int i = 0; i < runs; ++i) {
    std::map<std::string, double> painted;
    for (std::size_t k = 0; k < in_turn.size(); ++k) {
      const Program* p = in_turn[(i + k) % in_turn.size()];
      Start s = start_once(display, *p, server.base_url());
      if (s.painted < 0) {
        std::fprintf(stderr, "%s: no page within 30 s (run left out)\n", p->name.c_str());
        continue;
      }
      starts[p->name].push_back(s);
      painted[p->name] = s.painted;
    }
    if (painted.count("minimal window"))
      for (const auto& [name, ms] : painted)
        if (name != "minimal window") round_ratios[name].push_back(ms / painted["minimal window"]);
  }
  // The same on a slow X server, the page making its shortcut calls (the bare window makes none).
  constexpr auto kGrabDelay = 50ms;
  std::map<std::string, std::vector<Start>> slow_starts;
  if (slow_runs > 0) {
    SlowGrabDisplay slow(kGrabDelay);
    const fs::path authority = fs::temp_directory_path() / ("vantrel-bench-xauth-" + std::to_string(::getpid()));
    if (slow.usable() && slow.write_authority(authority)) {
      std::vector<std::string> through = {"DISPLAY=" + slow.display_name(), "XAUTHORITY=" + authority.string()};
      Program vantrel_slow = vantrel;
      vantrel_slow.extra_env.insert(vantrel_slow.extra_env.end(), through.begin(), through.end());
      vantrel_slow.extra_env.push_back("VANTREL_BENCH_SHORTCUT_CALLS=1");
      Program minimal_slow = minimal;
      minimal_slow.extra_env.insert(minimal_slow.extra_env.end(), through.begin(), through.end());
      const Program* slow_programs[] = {&vantrel_slow, &minimal_slow};
      for (int i = 0; i < slow_runs; ++i) {
        for (const Program* p : slow_programs) {
          Start s = start_once(display, *p, server.base_url());
          if (s.painted < 0) std::fprintf(stderr, "%s (slow X): no page within 30 s (run left out)\n", p->name.c_str());
          else slow_starts[p->name].push_back(s);
        }
      }
    } else {
      std::fprintf(stderr, "no slow X display (DISPLAY and XAUTHORITY of a local server are needed)\n");
    }
    std::error_code ec;
    fs::remove(authority, ec);
  }

  std::map<std::string, std::vector<Idle>> idles;
  // Without the loop probe: its timer would count as the programs' own wake-ups.
  for (int i = 0; i < idle_runs; ++i) {
    for (const Program* p : programs) {
      Program quiet = *p;
      quiet.loop_probe = false;
      idles[p->name].push_back(idle_once(display, quiet, server.base_url()));
    }
  }
  XCloseDisplay(display);

  // Start: the whole and its three steps, each a median over the runs (min beside it).
  struct Steps {
    std::vector<double> total, native, page, render;
  };
  std::map<std::string, Steps> steps;
  for (const Program* p : in_turn) {
    Steps& s = steps[p->name];
    for (const Start& one : starts[p->name]) {
      s.total.push_back(one.painted / 1000.0);
      if (!std::isnan(one.mapped)) s.native.push_back(one.mapped / 1000.0);
      if (!std::isnan(one.loaded) && !std::isnan(one.mapped)) {
        s.page.push_back((one.loaded - one.mapped) / 1000.0);
        s.render.push_back((one.painted - one.loaded) / 1000.0);
      }
    }
  }
  const Steps& sv = steps["vantrel"];
  const Steps& sb = steps["minimal window"];
  std::printf("# start: seconds from spawn (median of %d pairs in turn; min %.3f / %.3f)\n", runs, minimum(sv.total),
              minimum(sb.total));
  std::printf("#   native = spawn to the window mapped, page = to \"load finished\", render = to the first paint\n");
  measure("start", median(sv.total), median(sb.total), 3);
  measure("start_native", median(sv.native), median(sb.native), 3);
  measure("start_page", median(sv.page), median(sb.page), 3);
  measure("start_render", median(sv.render), median(sb.render), 3);
  std::printf("# start_per_round: the median of each round's start against the bare window's of that round\n");
  measure("start_per_round", median(round_ratios["vantrel"]), 1.0, 2);
  if (with_variant) {
    const Steps& sx = steps["variant"];
    std::string names;
    for (std::size_t k = vantrel.extra_env.size(); k < variant.extra_env.size(); ++k)
      names += (names.empty() ? "" : " ") + variant.extra_env[k];
    std::printf("# variant: the program with %s, in the same rounds (min %.3f); against the bare window, then\n"
                "#   against the program as it is\n",
                names.c_str(), minimum(sx.total));
    measure("variant_start", median(sx.total), median(sb.total), 3);
    measure("variant_start_native", median(sx.native), median(sb.native), 3);
    measure("variant_start_page", median(sx.page), median(sb.page), 3);
    measure("variant_start_render", median(sx.render), median(sb.render), 3);
    measure("variant_start_per_round", median(round_ratios["variant"]), 1.0, 2);
    measure("variant_start_vs_program", median(sx.total), median(sv.total), 3);
  }

  // The loop's longest stall: medians over the runs (max beside it).
  auto stalls_of = [](const std::vector<Start>& runs_of) {
    std::vector<double> v;
    for (const Start& one : runs_of)
      if (!std::isnan(one.stall)) v.push_back(one.stall);
    return v;
  };
  auto maximum = [](const std::vector<double>& v) {
    return v.empty() ? std::nan("") : *std::max_element(v.begin(), v.end());
  };
  const auto stall_v = stalls_of(starts["vantrel"]), stall_b = stalls_of(starts["minimal window"]);
  const auto slow_v = stalls_of(slow_starts["vantrel"]), slow_b = stalls_of(slow_starts["minimal window"]);
  std::printf("# ui loop: the longest gap in ms between ticks of a 10 ms timer on the GTK loop, gtk_init to the\n"
              "#   first capture (median of the pairs; max %.0f / %.0f); slow_x: every key grab held %lld ms by the\n"
              "#   X server while the page makes its shortcut calls (max %.0f / %.0f)\n",
              maximum(stall_v), maximum(stall_b), static_cast<long long>(kGrabDelay.count()), maximum(slow_v),
              maximum(slow_b));
  measure("ui_loop_max_stall_ms", median(stall_v), median(stall_b), 1);
  measure("ui_loop_max_stall_ms_slow_x", median(slow_v), median(slow_b), 1);
  auto figures_of = [](const std::vector<Start>& runs_of, double Start::*field) {
    std::vector<double> v;
    for (const Start& one : runs_of)
      if (!std::isnan(one.*field)) v.push_back(one.*field);
    return v;
  };
  const auto gaps_v = figures_of(starts["vantrel"], &Start::gaps_over_50ms);
  const auto gaps_b = figures_of(starts["minimal window"], &Start::gaps_over_50ms);
  const auto gaps_slow_v = figures_of(slow_starts["vantrel"], &Start::gaps_over_50ms);
  const auto gaps_slow_b = figures_of(slow_starts["minimal window"], &Start::gaps_over_50ms);
  const auto after_v = figures_of(starts["vantrel"], &Start::stall_after_render);
  const auto after_b = figures_of(starts["minimal window"], &Start::stall_after_render);
  const auto after_slow_v = figures_of(slow_starts["vantrel"], &Start::stall_after_render);
  const auto after_slow_b = figures_of(slow_starts["minimal window"], &Start::stall_after_render);
  std::printf("# ui loop gaps: the number of gaps over %.0f ms from gtk_init to %.0f s after the first capture, and\n"
              "#   the longest gap within those %.0f s (median of the pairs; max %.0f / %.0f, slow_x %.0f / %.0f)\n",
              kLongGapMs, kAfterRenderMs / 1000, kAfterRenderMs / 1000, maximum(after_v), maximum(after_b),
              maximum(after_slow_v), maximum(after_slow_b));
  measure("ui_loop_gaps_over_50ms", median(gaps_v), median(gaps_b), 1);
  measure("ui_loop_gaps_over_50ms_slow_x", median(gaps_slow_v), median(gaps_slow_b), 1);
  measure("ui_loop_max_stall_after_render_ms", median(after_v), median(after_b), 1);
  measure("ui_loop_max_stall_after_render_ms_slow_x", median(after_slow_v), median(after_slow_b), 1);
  if (with_variant) {
    measure("variant_ui_loop_max_stall_ms", median(stalls_of(starts["variant"])), median(stall_b), 1);
    measure("variant_ui_loop_gaps_over_50ms", median(figures_of(starts["variant"], &Start::gaps_over_50ms)),
            median(gaps_b), 1);
    measure("variant_ui_loop_max_stall_after_render_ms",
            median(figures_of(starts["variant"], &Start::stall_after_render)), median(after_b), 1);
  }
  std::vector<double> slow_total_v, slow_total_b;
  for (const Start& one : slow_starts["vantrel"]) slow_total_v.push_back(one.painted / 1000.0);
  for (const Start& one : slow_starts["minimal window"]) slow_total_b.push_back(one.painted / 1000.0);
  measure("start_slow_x", median(slow_total_v), median(slow_total_b), 3);

  // Memory and idle CPU: medians over the idle runs.
  auto memory_of = [&](const std::string& program, const std::string& role, double Memory::*field) {
    std::vector<double> v;
    for (const Idle& idle : idles[program]) {
      auto it = idle.memory.find(role);
      v.push_back(it == idle.memory.end() ? 0.0 : it->second.*field);
    }
    return median(v);
  };
  auto cpu_of = [&](const std::string& program, const std::string& role) {
    std::vector<double> v;
    for (const Idle& idle : idles[program]) {
      auto it = idle.cpu_seconds.find(role);
      v.push_back(it == idle.cpu_seconds.end() ? 0.0 : it->second);
    }
    return median(v);
  };
  std::printf("# memory: MB, 10 s after the page loaded (median of %d); pss of the whole tree, then per process\n",
              idle_runs);
  measure("memory_pss", memory_of("vantrel", "all", &Memory::pss), memory_of("minimal window", "all", &Memory::pss), 1);
  for (const char* role : {"ui", "web", "network", "other"}) {
    const std::string name = std::string("memory_pss_") + role;
    measure(name.c_str(), memory_of("vantrel", role, &Memory::pss), memory_of("minimal window", role, &Memory::pss), 1);
  }
  for (const char* role : {"ui", "web"}) {
    const std::string name = std::string("memory_pss_anon_") + role;
    measure(name.c_str(), memory_of("vantrel", role, &Memory::pss_anon),
            memory_of("minimal window", role, &Memory::pss_anon), 1);
  }
  measure("memory_rss", memory_of("vantrel", "all", &Memory::rss), memory_of("minimal window", "all", &Memory::rss), 1);
  std::printf("# idle cpu: CPU seconds of the tree over 30 s, 10 s after the page loaded (median of %d)\n", idle_runs);
  measure("idle_cpu", cpu_of("vantrel", "all"), cpu_of("minimal window", "all"), 2);
  for (const char* role : {"ui", "web", "network"}) {
    const std::string name = std::string("idle_cpu_") + role;
    measure(name.c_str(), cpu_of("vantrel", role), cpu_of("minimal window", role), 2);
  }
  auto switches_of = [&](const std::string& program) {
    std::vector<double> v;
    for (const Idle& idle : idles[program]) v.push_back(idle.switches_per_s);
    return median(v);
  };
  measure("idle_context_switches_per_s", switches_of("vantrel"), switches_of("minimal window"), 1);
  for (const Program* p : programs) {
    if (idles[p->name].empty()) continue;
    const Idle& last = idles[p->name].back();
    std::printf("# %s: threads waking more than once in 3 s while idle (switches / s):", p->name.c_str());
    if (last.busy_threads.empty()) std::printf(" none");
    for (const auto& [rate, thread] : last.busy_threads) std::printf("\n#   %-48s %6.2f", thread.c_str(), rate);
    std::printf("\n");
  }
  std::printf("# difference vantrel - baseline: start %+.3f s, pss %+.1f MB, idle cpu %+.2f s\n",
              median(sv.total) - median(sb.total),
              memory_of("vantrel", "all", &Memory::pss) - memory_of("minimal window", "all", &Memory::pss),
              cpu_of("vantrel", "all") - cpu_of("minimal window", "all"));
  return 0;
}
