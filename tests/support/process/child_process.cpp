/*
 * Starts real programs for tests by fork and exec, follows them to their end, and probes files,
 * loopback ports and /proc for what they do. Starting prepares the child's arguments and
 * environment, forks, and learns over a pipe whether the program was reached. From then on the
 * object's pid and stored exit code decide what each method does: waiting polls and reaps, and
 * stopping ends the whole process group and gives up the pid. The free functions at the end keep
 * no state between calls.
 */
#include "process/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace vantrel::test_support {
namespace {

using namespace std::chrono_literals;

// waitpid is called here without WUNTRACED, so a status that is not an exit means a signal:
// exit(3) gives 3, SIGKILL (9) gives 137.
int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Inherited entries named in `changes` are dropped before the new values are appended, so no
// variable appears twice; one with an empty optional is dropped and not put back, which unsets it.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string key(entry.substr(0, eq));
    if (!changes.contains(key)) out.emplace_back(entry);
  }
  for (const auto& [key, value] : changes)
    if (value) out.push_back(key + "=" + *value);
  return out;
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start(const Options& options) {
  if (options.argv.empty()) return std::unexpected("no program given");
  // Everything the child needs is prepared before the fork: between fork and exec only
  // async-signal-safe calls are made.
  std::vector<std::string> env = child_environment(options.env);
  std::vector<std::string> args = options.argv;
  // These point into the strings of `env` and `args`, so neither vector may change from here until
  // the exec.
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = options.log.empty() ? std::string("/dev/null") : options.log.string();
  const std::string dir = options.working_dir.string();
  const pid_t parent = ::getpid();

  // The child writes its errno here when it cannot start the program; exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = ::fork();
  // errno is saved first because the closes may overwrite it.
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(std::string("fork: ") + std::strerror(e));
  }
  if (pid == 0) {
    // A group of its own, so the clean-up reaches whatever the child starts; and the child ends
    // should this test process die without cleaning up.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between the fork and the prctl, its death signal will not come any more;
    // a changed parent pid shows that.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask survives exec, so a signal blocked in the starting thread, SIGTERM say,
    // would stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = 0;
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) e = errno;
    // The log is already open by now, so a relative log path counts from the test's folder, while
    // a relative argv[0] counts from the new one.
    if (!e && !dir.empty() && ::chdir(dir.c_str()) != 0) e = errno;
    if (!e) {
      ::execve(argv[0], argv.data(), envp.data());
      e = errno;
    }
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int child_errno = 0;
  // Blocks until the child execs (end of file, n is 0) or reports an errno (a whole int). The
  // parent's copy of the write end has to be closed before this, or end of file would not come.
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  ChildProcess child;
  child.pid_ = pid;
  child.log_ = options.log;
  // The failed child is reaped here so that no zombie stays, and the pid is cleared so that the
  // destructor signals nothing.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    child.wait_exit(std::chrono::seconds(5));
    child.pid_ = -1;
    return std::unexpected("could not start " + args[0] + ": " + std::strerror(child_errno));
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), code_(other.code_), log_(std::move(other.log_)) {
  // Ownership of the process moves with the pid; at -1 the source's destructor does nothing.
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first, which can take the full grace period.
    stop();
    pid_ = other.pid_;
    code_ = other.code_;
    log_ = std::move(other.log_);
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

std::string ChildProcess::log_text() const { return log_.empty() ? std::string() : read_file(log_); }

// A child can be reaped once only, so the outcome is kept and later calls return it. The check
// comes before the deadline test, so a time-out of 0 still looks once without blocking.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (code_ || pid_ <= 0) return code_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      code_ = decode_status(status);
      return code_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

bool ChildProcess::running() { return pid_ > 0 && !wait_exit(0ms); }

// Once the child is reaped its pid may belong to another process, hence the test of code_.
bool ChildProcess::signal(int sig) const { return pid_ > 0 && !code_ && ::kill(pid_, sig) == 0; }

// A child that has already been reaped skips the SIGTERM, but its group still gets the final
// SIGKILL. The negative pid addresses the group, which exists because the child makes it before
// exec.
std::optional<int> ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return code_;
  if (!code_) {
    ::kill(-pid_, SIGTERM);
    if (!wait_exit(grace)) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      if (::waitpid(pid_, &status, 0) == pid_) code_ = decode_status(status);
    }
  }
  // Whatever the child left behind in its group.
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
  return code_;
}

// A file that cannot be opened reads as an empty string, which lets callers poll for one that does
// not exist yet.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_for_text(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (read_file(file).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it took. The result is 0 when
  // a step fails.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// The probe is a real connection, closed at once, so the server under test may see it as a client.
bool loopback_port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

namespace {

// The state letter and the start time of /proc/<pid>/stat; none when there is no such process.
std::optional<std::pair<char, unsigned long long>> stat_of(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold spaces or parentheses, as in "12 (a) b) S 1", so the
  // fields are counted from the last one.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  rest >> state;
  std::string field;
  // Fields 4..21, then the start time (22).
  for (int i = 4; i <= 21 && rest >> field; ++i) {
  }
  unsigned long long start = 0;
  rest >> start;
  return std::make_pair(state, start);
}

}  // namespace

std::optional<unsigned long long> process_start_time(pid_t pid) {
  auto s = stat_of(pid);
  if (!s) return std::nullopt;
  return s->second;
}

bool process_gone(pid_t pid, std::optional<unsigned long long> start_time) {
  auto s = stat_of(pid);
  if (!s) return true;
  // A zombie has ended and merely waits to be reaped, so it counts as gone.
  if (s->first == 'Z' || s->first == 'X') return true;
  return start_time && s->second != *start_time;
}

pid_t ended_pid() {
  pid_t pid = ::fork();
  // _exit leaves out the exit handlers and stdio flushing that the copy inherited from the test
  // program.
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

std::vector<pid_t> web_processes_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> web;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // A process may end between the listing and this read; it is then skipped.
    if (!std::getline(in, stat)) continue;
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
    if (stat.substr(open + 1, close - open - 1).rfind("WebKitWebProces", 0) == 0) web.push_back(pid);
  }
  std::vector<pid_t> out;
  // Climbs from each web process towards pid 1 until a parent is `root`. With root 100, launcher
  // 120 and web process 130, 130's parent is 120, whose parent is 100, so 130 is listed. The map
  // has to be complete first, as /proc may list a child before its parent.
  for (pid_t pid : web)
    for (pid_t up = pid; up > 1 && parent.contains(up); up = parent[up])
      if (parent[up] == root) {
        out.push_back(pid);
        break;
      }
  return out;
}

}  // namespace vantrel::test_support
