// The start-up benchmark of the desktop program, beside its baseline (a minimal GTK + WebKitGTK
// window loading a static page) measured in the same run, on the same display:
//
//   start   exec to the first paint of the page: the first screen capture of the window's area
//           that holds a rendered page (at least 16 distinct colours: text, not an empty window)
//   memory  the resident memory of the program and its web processes (the whole process tree)
//           10 s after the first paint, and their proportional set size beside it
//   cpu     the CPU time of the whole tree over the 30 s after that, with every start-up task of
//           the program running (it talks to a fake server on loopback), and the tree's context
//           switches per second over the same 30 s (a timer faster than 1 s doing work shows as
//           more than a few per second), with the threads that woke more than once in 3 s
//
// Run it on an X display of its own: bench/run_startup_bench.sh.
//   bench_startup <vantrel> <minimal_window> [start runs]

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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

struct Program {
  std::string name;
  std::vector<std::string> argv;
  bool is_vantrel = false;
};

struct Running {
  pid_t pid = -1;
  Clock::time_point started;
  fs::path home;
};

std::vector<std::string> environment_for(const fs::path& home, const std::string& server) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    for (const char* drop : {"HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "XDG_CONFIG_HOME=",
                             "XDG_RUNTIME_DIR=", "SPDLOG_LEVEL=", "VANTREL_DEV_SERVER_URL="})
      if (v.starts_with(drop)) v.clear();
    if (!v.empty()) env.push_back(v);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  env.push_back("VANTREL_DEV_SERVER_URL=" + server);
  return env;
}

Running launch(const Program& p, const std::string& server) {
  Running r;
  char tmpl[] = "/tmp/vantrel-bench-XXXXXX";
  r.home = ::mkdtemp(tmpl);
  fs::create_directories(r.home / "run");
  fs::permissions(r.home / "run", fs::perms::owner_all);
  auto env = environment_for(r.home, server);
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

double tree_rss_mb(pid_t root) {
  double kb = 0;
  for (pid_t p : process_tree(root)) {
    std::ifstream status("/proc/" + std::to_string(p) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) kb += std::stod(line.substr(6));
  }
  return kb / 1024.0;
}

// Proportional set size: each shared page split among the processes that map it, so libraries
// the three processes share count once (RSS counts them in every process).
double tree_pss_mb(pid_t root) {
  double kb = 0;
  for (pid_t p : process_tree(root)) {
    std::ifstream rollup("/proc/" + std::to_string(p) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
      if (line.starts_with("Pss:")) kb += std::stod(line.substr(4));
  }
  return kb / 1024.0;
}

struct CpuSample {
  double cpu_seconds = 0;
  double switches = 0;
  // Context switches per thread, keyed by "process/thread name [tid]".
  std::map<std::string, double> by_thread;
};

std::string comm_of(const fs::path& dir) {
  std::ifstream in(dir / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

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
      if (f.size() > 12) s.cpu_seconds += (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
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
      s.switches += n;
      s.by_thread[process + "/" + comm_of(task.path()) + " [" + task.path().filename().string() + "]"] = n;
    }
  }
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Exec to first paint, in milliseconds (negative: no paint within 30 s).
double time_to_first_paint(Display* display, const Program& p, const std::string& server,
                           Running* keep = nullptr) {
  for (int i = 0; i < 300 && !blank_screen(display); ++i) std::this_thread::sleep_for(10ms);
  Running r = launch(p, server);
  double ms = -1;
  while (Clock::now() - r.started < 30s) {
    if (page_painted(display)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - r.started).count();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (keep)
    *keep = r;
  else
    stop(r);
  return ms;
}

struct Figures {
  double start_ms = 0;
  double rss_mb = 0;
  double pss_mb = 0;
  double cpu_percent = 0;
  double switches_per_s = 0;
  // The threads that woke more than once in 3 s over the idle stretch, busiest first.
  std::vector<std::pair<double, std::string>> busy_threads;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <vantrel> <minimal_window> [start runs]\n", argv[0]);
    return 2;
  }
  int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X display: run under bench/run_startup_bench.sh\n");
    return 2;
  }
  vantrel::fake_server::FakeServer server;
  Program vantrel{"vantrel", {argv[1]}, true};
  Program minimal{"minimal window", {argv[2]}, false};

  std::map<std::string, std::vector<double>> starts;
  // Warm-up (caches, fontconfig), then the two programs in turn, pair by pair.
  (void)time_to_first_paint(display, minimal, server.base_url());
  (void)time_to_first_paint(display, vantrel, server.base_url());
  for (int i = 0; i < runs; ++i) {
    for (const Program* p : {&vantrel, &minimal}) {
      double ms = time_to_first_paint(display, *p, server.base_url());
      if (ms < 0) {
        std::fprintf(stderr, "%s: no first paint within 30 s\n", p->name.c_str());
        return 1;
      }
      starts[p->name].push_back(ms);
    }
  }

  std::map<std::string, Figures> figures;
  for (const Program* p : {&vantrel, &minimal}) {
    Running r;
    (void)time_to_first_paint(display, *p, server.base_url(), &r);
    std::this_thread::sleep_for(10s);
    Figures f;
    f.start_ms = median(starts[p->name]);
    f.rss_mb = tree_rss_mb(r.pid);
    f.pss_mb = tree_pss_mb(r.pid);
    CpuSample before = tree_cpu(r.pid);
    std::this_thread::sleep_for(30s);
    CpuSample after = tree_cpu(r.pid);
    f.cpu_percent = (after.cpu_seconds - before.cpu_seconds) / 30.0 * 100.0;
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
    figures[p->name] = f;
    stop(r);
  }

  const Figures& a = figures["vantrel"];
  const Figures& b = figures["minimal window"];
  std::printf("%-16s %14s %14s %14s %16s %18s\n", "program", "first paint ms", "rss MB (10 s)",
              "pss MB (10 s)", "idle cpu % (30 s)", "ctx switches / s");
  for (const auto& [name, f] : figures)
    std::printf("%-16s %14.0f %14.1f %14.1f %16.2f %18.1f\n", name.c_str(), f.start_ms, f.rss_mb, f.pss_mb,
                f.cpu_percent, f.switches_per_s);
  for (const auto& [name, f] : figures) {
    std::printf("%s: threads waking more than once in 3 s while idle (switches / s):", name.c_str());
    if (f.busy_threads.empty()) std::printf(" none");
    for (const auto& [rate, thread] : f.busy_threads) std::printf("\n  %-48s %6.2f", thread.c_str(), rate);
    std::printf("\n");
  }
  std::printf("first paint ratio vantrel / minimal: %.2fx (median of %d runs each, pairs in turn)\n",
              a.start_ms / b.start_ms, runs);
  std::printf("memory difference vantrel - minimal: %+.1f MB resident (%+.1f MB proportional)\n",
              a.rss_mb - b.rss_mb, a.pss_mb - b.pss_mb);
  std::printf("idle cpu difference vantrel - minimal: %+.2f %%\n", a.cpu_percent - b.cpu_percent);
  XCloseDisplay(display);
  return 0;
}
