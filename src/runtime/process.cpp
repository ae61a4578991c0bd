#include "runtime/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "runtime/log.hpp"
#include "runtime/sync.hpp"
#include "runtime/wait_queue.hpp"

extern char** environ;

namespace asio = boost::asio;

namespace vantrel::runtime {

using detail::WaitNodePtr;
using detail::WaitResult;

namespace {

const log::Logger* logger() { return log::get("app::runtime::process"); }

// The operating system's text for an errno value, in the usual "<text> (os error <n>)" form.
std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

AppError start_error(int err) {
  if (err == ENOENT || err == ENOTDIR) return AppError::NotFoundError(os_error_text(err));
  return AppError::IoError(os_error_text(err));
}

// A file descriptor closed on destruction unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Both ends close on exec; dup2 onto 0/1/2 in the child gives the child its end without the flag.
bool make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end = Fd(p[0]);
  write_end = Fd(p[1]);
  return true;
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Everything the child does between vfork and exec, made ready before the vfork. The child runs in
// this process's memory, on the launching thread's stack, until it execs; and the child of a
// multi-threaded process may only make system calls until then: another thread may have held a
// lock (the allocator's, a logger's, an io_context's) at that moment, and in the child nobody ever
// releases it. So the child allocates nothing, takes no lock, writes nothing of ours and reads only
// this plan.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const char* working_dir = nullptr;  // none: the parent's
  bool end_with_parent = false;
  pid_t parent = 0;
};

// The child's side. It starts with every signal blocked (see vfork_and_exec). Every signal this
// process handles goes back to its default before any is let through, as a handler of ours would
// run in our memory; so does SIGPIPE, which this process ignores. Then it takes an empty signal
// mask, its standard streams, its folder and no other descriptor of ours, and execs. When that
// fails it sends errno to the parent through `report_fd` (closed on a successful exec) and leaves
// with _exit: exit() would run atexit handlers, static destructors and stdio flushes of the
// parent's state (and can hang there).
[[noreturn]] void exec_child(const ChildPlan& plan, int report_fd) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                         (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE) ::sigaction(sig, &default_action, nullptr);
  }
  // The parent may have died between the fork and the prctl: then end at once.
  if (plan.end_with_parent && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent)) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  bool ready = true;
  for (int target = STDIN_FILENO; ready && target <= STDERR_FILENO; ++target)
    ready = ::dup2(plan.stdio[target], target) >= 0;
  if (ready && plan.working_dir) ready = ::chdir(plan.working_dir) == 0;
  if (ready) {
    if (report_fd > STDERR_FILENO + 1) ::close_range(STDERR_FILENO + 1, report_fd - 1, 0);
    ::close_range(report_fd + 1, ~0U, 0);
    ::execve(plan.program, plan.argv, plan.envp);
  }
  const int failure = errno;
  [[maybe_unused]] ssize_t sent = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Starts a child that runs `plan` and returns its pid, or -1 with `launch_errno` set when the
// start, the child's set-up or its exec failed (such a child is collected here).
//
// vfork, not fork: a fork copies the page tables of this whole process (hundreds of megabytes with
// a web view and a long history), which made each launch cost tens of milliseconds and grow with
// what the program holds; vfork shares the memory and holds this thread until the child has
// exec'd or left. Every signal is blocked on this thread meanwhile, so no handler of ours runs
// in the child before exec_child has put the handlers back to their defaults.
pid_t fork_and_exec(const ChildPlan& plan, int& launch_errno) {
  Fd report_read, report_write;
  if (!make_pipe(report_read, report_write)) {
    launch_errno = errno;
    return -1;
  }
  const int report_fd = report_write.get();
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(plan, report_fd);
  const int start_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    launch_errno = start_errno;
    return -1;
  }
  report_write.reset();
  int child_errno = 0;
  ssize_t got = 0;
  while ((got = ::read(report_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (got == 0) return pid;  // closed by the exec (or by the child's end before it)
  if (got < 0) {
    // Whether the child runs the program is unknown: it must not run unwatched.
    launch_errno = errno;
    ::kill(pid, SIGKILL);
  } else {
    launch_errno = child_errno;
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

// Launches are serialised (the fork thread below serves one at a time).
std::mutex& launch_mutex() {
  static std::mutex m;
  return m;
}

// A child that ends with its parent (PR_SET_PDEATHSIG) is signalled when the thread that forked it
// ends, not the process: a blocking-pool thread ends after a while idle, the runtime's threads at
// its shutdown, a caller's own thread whenever it likes. Such children are forked on this one
// thread, started for that and never ended, so they end with the process alone. The caller waits
// for its launch; launches are serialised by launch_mutex(), which the caller holds.
class ForkThread {
 public:
  ForkThread() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "vantrel-fork");
      serve();
    }).detach();  // lives to the process's end
  }

  // Runs `launch` on the fork thread and returns once it has run (its exception rethrown here).
  void run(const std::function<void()>& launch) {
    std::unique_lock lock(mutex_);
    pending_ = &launch;
    error_ = nullptr;
    done_ = false;
    changed_.notify_all();
    changed_.wait(lock, [this] { return done_; });
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return pending_ != nullptr; });
      const std::function<void()>* launch = std::exchange(pending_, nullptr);
      try {
        (*launch)();
      } catch (...) {
        error_ = std::current_exception();
      }
      done_ = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* pending_ = nullptr;
  std::exception_ptr error_;
  bool done_ = false;
};

// Lives to the process's end, as its children may. A copy of this process made by fork() has no
// such thread: it starts its own at its first launch.
ForkThread* g_fork_thread = nullptr;  // under launch_mutex()

ForkThread& fork_thread() {
  static const bool forgotten_in_forks = [] {
    return ::pthread_atfork(nullptr, nullptr, [] { g_fork_thread = nullptr; }) == 0;
  }();
  (void)forgotten_in_forks;
  if (!g_fork_thread) g_fork_thread = new ForkThread();
  return *g_fork_thread;
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_in_path(const std::filesystem::path& name, const std::string& path_var) {
  std::size_t begin = 0;
  while (begin <= path_var.size()) {
    std::size_t end = path_var.find(':', begin);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(begin, end - begin);
    if (!dir.empty()) {
      auto candidate = std::filesystem::path(dir) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    begin = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// ---- exit status ----

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return s;
}

std::string ExitStatus::to_string() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    const char* abbrev = ::sigabbrev_np(*signal);
    std::string text = abbrev ? fmt::format("signal: {} (SIG{})", *signal, abbrev) : fmt::format("signal: {}", *signal);
    if (core_dumped) text += " (core dumped)";
    return text;
  }
  return "unknown exit status";
}

// ---- shared state ----

namespace detail {

struct OutputBuffer {
  bool piped = false;
  bool eof = true;
  std::string data;
  std::size_t head = 0;     // data before head has been read
  std::size_t scanned = 0;  // no "\n" in [head, scanned)
  std::list<WaitNodePtr> waiters;

  std::size_t unread() const { return data.size() - head; }
  bool has_line() const { return data.find('\n', std::max(head, scanned)) != std::string::npos; }

  void append(const char* bytes, std::size_t n, std::size_t cap, std::uint64_t& dropped) {
    data.append(bytes, n);
    if (unread() > cap) {
      std::size_t excess = unread() - cap;
      head += excess;
      dropped += excess;
    }
    compact();
  }
  void compact() {
    if (head > 0 && head >= data.size() / 2) {
      data.erase(0, head);
      scanned = scanned > head ? scanned - head : 0;
      head = 0;
    }
  }
  std::optional<std::string> take_line() {
    std::size_t nl = data.find('\n', std::max(head, scanned));
    if (nl == std::string::npos) {
      scanned = data.size();
      return std::nullopt;
    }
    std::size_t end = nl;
    if (end > head && data[end - 1] == '\r') --end;
    std::string line = data.substr(head, end - head);
    head = nl + 1;
    scanned = head;
    compact();
    return line;
  }
  std::string take_all() {
    std::string out = data.substr(head);
    data.clear();
    head = scanned = 0;
    return out;
  }
  void clear() { take_all(); }
  void take_waiters(std::vector<WaitNodePtr>& out) {
    for (auto& w : waiters) out.push_back(std::move(w));
    waiters.clear();
  }
  bool remove_waiter(const WaitNodePtr& node) {
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (*it == node) {
        waiters.erase(it);
        return true;
      }
    }
    return false;
  }
};

struct ProcessState {
  explicit ProcessState(asio::any_io_executor ex)
      : stdin_strand(asio::make_strand(ex)), stdin_pipe(stdin_strand), stdout_pipe(ex), stderr_pipe(ex) {}

  std::mutex mutex;
  int pid = -1;
  int pidfd = -1;  // owned by the reaper; -1 once reaped or when unavailable
  std::optional<ExitStatus> status;
  std::list<WaitNodePtr> exit_waiters;
  OutputBuffer out;
  OutputBuffer err;
  std::uint64_t dropped = 0;
  std::size_t max_buffered = 0;
  bool handle_alive = true;
  bool kill_on_drop = true;

  // Standard input is used only on this strand, so writes and the close never overlap.
  asio::strand<asio::any_io_executor> stdin_strand;
  asio::writable_pipe stdin_pipe;
  bool stdin_piped = false;
  AsyncMutex stdin_writes;

  asio::readable_pipe stdout_pipe;
  asio::readable_pipe stderr_pipe;

  // waitpid without blocking; records the status and collects the exit waiters. Under `mutex`.
  bool try_reap_locked(std::vector<WaitNodePtr>& woken) {
    if (status) return true;
    int raw = 0;
    int r = ::waitpid(pid, &raw, WNOHANG);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) return false;
      // Somebody else reaped the child (a SIGCHLD handler of another library).
      logger()->warn("Child process {} could not be waited for: {}", pid, os_error_text(errno));
      status = ExitStatus{};
    } else {
      status = ExitStatus::from_wait_status(raw);
    }
    pidfd = -1;
    for (auto& w : exit_waiters) woken.push_back(std::move(w));
    exit_waiters.clear();
    return true;
  }

  bool signal_locked(int signal_number) {
    if (status || pid <= 0) return false;
    if (pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0) == 0;
    return ::kill(pid, signal_number) == 0;
  }
};

}  // namespace detail

using detail::OutputBuffer;
using detail::ProcessState;

namespace {

void wake_all(std::vector<WaitNodePtr>& nodes) {
  for (auto& n : nodes) detail::wake(n);
}

// Waits for the exit with the pid file descriptor (readable once the child has ended), or by
// polling where the kernel offers none.
Task<void> reap(std::shared_ptr<ProcessState> st) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<asio::posix::stream_descriptor> pidfd;
  {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, st->pid, 0));
    if (fd >= 0) {
      pidfd.emplace(ex, fd);
      std::lock_guard lock(st->mutex);
      st->pidfd = fd;
    }
  }
  for (;;) {
    std::vector<WaitNodePtr> woken;
    bool done;
    {
      std::lock_guard lock(st->mutex);
      done = st->try_reap_locked(woken);
    }
    wake_all(woken);
    if (done) break;
    if (pidfd) {
      auto [ec] = co_await pidfd->async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        logger()->warn("Waiting on child process {} failed ({}); polling instead", st->pid, ec.message());
        std::lock_guard lock(st->mutex);
        st->pidfd = -1;
        pidfd.reset();
      }
    } else {
      asio::steady_timer timer(ex, std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

Task<void> drain(std::shared_ptr<ProcessState> st, asio::readable_pipe& pipe, OutputBuffer& buffer) {
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    std::vector<WaitNodePtr> woken;
    {
      std::lock_guard lock(st->mutex);
      if (n > 0 && st->handle_alive) buffer.append(chunk.data(), n, st->max_buffered, st->dropped);
      if (ec) buffer.eof = true;
      buffer.take_waiters(woken);
    }
    wake_all(woken);
    if (ec) break;
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
}

// Suspends until `ready` holds for the buffer (checked under the state's lock), the time-out
// passes (scaled) or the task is cancelled.
Task<WaitResult> wait_on_buffer(std::shared_ptr<ProcessState> st, OutputBuffer ProcessState::*which,
                                bool (*ready)(const OutputBuffer&), std::optional<Duration> timeout) {
  return detail::suspend(
      timeout,
      [st, which, ready](const WaitNodePtr& node) {
        std::lock_guard lock(st->mutex);
        OutputBuffer& b = (*st).*which;
        if (ready(b)) return false;
        b.waiters.push_back(node);
        return true;
      },
      [st, which](const WaitNodePtr& node) {
        std::lock_guard lock(st->mutex);
        return ((*st).*which).remove_waiter(node);
      });
}

bool line_or_end(const OutputBuffer& b) { return b.eof || b.has_line(); }
bool data_or_end(const OutputBuffer& b) { return b.eof || b.unread() > 0; }

Task<std::optional<std::string>> read_line(std::shared_ptr<ProcessState> st, OutputBuffer ProcessState::*which) {
  for (;;) {
    bool end = false;
    std::optional<std::string> line;
    {
      std::lock_guard lock(st->mutex);
      OutputBuffer& b = (*st).*which;
      line = b.take_line();
      if (!line && b.eof) {
        end = true;
        if (b.unread() > 0) line = b.take_all();
      }
    }
    if (line || end) co_return line;
    if (co_await wait_on_buffer(st, which, &line_or_end, std::nullopt) == WaitResult::cancelled)
      detail::throw_cancelled();
  }
}

// Collects the stream up to its end; with a bound, up to the bound. A cancelled read puts back
// what it had taken.
Task<std::string> read_to_end(std::shared_ptr<ProcessState> st, OutputBuffer ProcessState::*which,
                              std::optional<Duration> bound) {
  std::string collected;
  for (;;) {
    bool end;
    {
      std::lock_guard lock(st->mutex);
      OutputBuffer& b = (*st).*which;
      collected += b.take_all();
      end = b.eof;
    }
    if (end) co_return collected;
    auto result = co_await wait_on_buffer(st, which, &data_or_end, bound);
    if (result == WaitResult::timed_out) {
      std::lock_guard lock(st->mutex);
      collected += ((*st).*which).take_all();
      co_return collected;
    }
    if (result == WaitResult::cancelled) {
      {
        std::lock_guard lock(st->mutex);
        OutputBuffer& b = (*st).*which;
        b.data.insert(b.head, collected);
        b.scanned = b.head;
      }
      detail::throw_cancelled();
    }
  }
}

// Waits for the exit; a cancelled wait kills the child.
Task<std::optional<ExitStatus>> wait_exit(std::shared_ptr<ProcessState> st, std::optional<Duration> timeout) {
  // Named callables, not lambda temporaries inside the co_await (g++ 12 destroys those twice).
  std::function<bool(const WaitNodePtr&)> enqueue = [st](const WaitNodePtr& node) {
    std::lock_guard lock(st->mutex);
    if (st->status) return false;
    st->exit_waiters.push_back(node);
    return true;
  };
  std::function<bool(const WaitNodePtr&)> withdraw = [st](const WaitNodePtr& node) {
    std::lock_guard lock(st->mutex);
    for (auto it = st->exit_waiters.begin(); it != st->exit_waiters.end(); ++it) {
      if (*it == node) {
        st->exit_waiters.erase(it);
        return true;
      }
    }
    return false;
  };
  auto result = co_await detail::suspend(timeout, std::move(enqueue), std::move(withdraw));
  if (result == WaitResult::cancelled) {
    {
      std::lock_guard lock(st->mutex);
      st->signal_locked(SIGKILL);
    }
    detail::throw_cancelled();
  }
  std::lock_guard lock(st->mutex);
  co_return st->status;
}

Task<Status> write_on_strand(std::shared_ptr<ProcessState> st, std::string data) {
  auto order = co_await st->stdin_writes.lock();
  if (!st->stdin_pipe.is_open()) co_return error::fail(AppError::IoError("standard input of the child is closed"));
  auto [ec, written] = co_await asio::async_write(st->stdin_pipe, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (ec) {
    if (!st->stdin_pipe.is_open()) co_return error::fail(AppError::IoError("standard input of the child is closed"));
    co_return error::fail(AppError::IoError(os_error_text(ec.value())));
  }
  co_return Status{};
}

}  // namespace

// ---- Process ----

Process::Process(std::shared_ptr<ProcessState> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->handle_alive = false;
    state_->out.clear();
    state_->err.clear();
    if (state_->kill_on_drop) state_->signal_locked(SIGKILL);
  }
  close_stdin();
}

Result<Process> Process::start(ProcessOptions options) {
  ignore_sigpipe_once();

  // The environment first: PATH look-up uses the child's.
  std::vector<std::string> env_strings;
  std::vector<const char*> env_ptrs;
  std::string path_var;
  // Without an environment of its own the child gets this process's with the child search path.
  if (!options.env && child_search_path()) options.env = current_environment();
  if (options.env) {
    for (const auto& [k, v] : *options.env) env_strings.push_back(k + "=" + v);
    for (const auto& s : env_strings) env_ptrs.push_back(s.c_str());
    env_ptrs.push_back(nullptr);
    if (auto it = options.env->find("PATH"); it != options.env->end()) path_var = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    path_var = p;
  }

  std::filesystem::path exe = options.program;
  if (exe.empty()) return error::fail(AppError::InvalidArgument("no program given"));
  if (!exe.has_parent_path()) {
    auto found = find_in_path(exe, path_var);
    if (!found) return error::fail(start_error(ENOENT));
    exe = *found;
  }
  if (options.working_dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*options.working_dir, ec))
      return error::fail(AppError::NotFoundError(
          fmt::format("{} (working directory {})", os_error_text(ENOENT), options.working_dir->string())));
  }

  auto ex = executor();
  auto st = std::make_shared<ProcessState>(ex);
  st->max_buffered = options.max_buffered;
  st->kill_on_drop = options.kill_on_drop;

  // The child's ends (closed here once it runs) and ours.
  Fd child_in, child_out, child_err, our_in, our_out, our_err;
  auto prepare = [](Stdio mode, int standard_fd, bool input, Fd& child_end, Fd& our_end) -> int {
    switch (mode) {
      case Stdio::inherit: return standard_fd;
      case Stdio::null: child_end = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC)); return child_end.get();
      case Stdio::pipe:
        if (input ? !make_pipe(child_end, our_end) : !make_pipe(our_end, child_end)) return -1;
        return child_end.get();
    }
    return -1;
  };
  int in_fd = prepare(options.stdin_mode, STDIN_FILENO, true, child_in, our_in);
  int out_fd = prepare(options.stdout_mode, STDOUT_FILENO, false, child_out, our_out);
  int err_fd = prepare(options.stderr_mode, STDERR_FILENO, false, child_err, our_err);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) return error::fail(AppError::IoError(os_error_text(errno)));

  std::string program = exe.native();
  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(program.data());
  for (auto& arg : options.args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string working_dir = options.working_dir ? options.working_dir->native() : std::string();
  ChildPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = options.env ? const_cast<char* const*>(env_ptrs.data()) : environ;
  plan.stdio[STDIN_FILENO] = in_fd;
  plan.stdio[STDOUT_FILENO] = out_fd;
  plan.stdio[STDERR_FILENO] = err_fd;
  plan.working_dir = options.working_dir ? working_dir.c_str() : nullptr;
  plan.end_with_parent = options.end_with_parent;
  plan.parent = ::getpid();

  int pid = -1;
  int launch_errno = 0;
  {
    std::lock_guard lock(launch_mutex());
    const std::function<void()> fork_child = [&] { pid = fork_and_exec(plan, launch_errno); };
    try {
      if (options.end_with_parent)
        fork_thread().run(fork_child);
      else
        fork_child();
    } catch (const std::exception& e) {
      return error::fail(AppError::IoError(e.what()));
    }
  }
  if (pid < 0) return error::fail(start_error(launch_errno));

  st->pid = pid;
  child_in.reset();
  child_out.reset();
  child_err.reset();

  boost::system::error_code assign_error;
  if (options.stdin_mode == Stdio::pipe) {
    st->stdin_pipe.assign(our_in.release(), assign_error);
    st->stdin_piped = true;
  }
  if (options.stdout_mode == Stdio::pipe) {
    st->stdout_pipe.assign(our_out.release(), assign_error);
    st->out.piped = true;
    st->out.eof = false;
  }
  if (options.stderr_mode == Stdio::pipe) {
    st->stderr_pipe.assign(our_err.release(), assign_error);
    st->err.piped = true;
    st->err.eof = false;
  }
  if (assign_error) logger()->error("Could not attach a pipe of child process {}: {}", pid, assign_error.message());

  spawn(reap(st), "child process reaper");
  if (st->out.piped) spawn(drain(st, st->stdout_pipe, st->out), "child stdout reader");
  if (st->err.piped) spawn(drain(st, st->stderr_pipe, st->err), "child stderr reader");
  return Process(std::move(st));
}

int Process::pid() const { return state_->pid; }

Task<Status> Process::write_stdin(std::string data) {
  auto st = state_;
  if (!st->stdin_piped) co_return error::fail(AppError::IoError("standard input of the child is not a pipe"));
  auto write = asio::co_spawn(st->stdin_strand, write_on_strand(st, std::move(data)), asio::use_awaitable);
  co_return co_await std::move(write);
}

void Process::close_stdin() {
  auto st = state_;
  if (!st || !st->stdin_piped) return;
  asio::dispatch(st->stdin_strand, [st] {
    boost::system::error_code ignored;
    st->stdin_pipe.close(ignored);
  });
}

Task<std::optional<std::string>> Process::read_stdout_line() { return read_line(state_, &ProcessState::out); }
Task<std::optional<std::string>> Process::read_stderr_line() { return read_line(state_, &ProcessState::err); }
Task<std::string> Process::read_stdout_to_end() { return read_to_end(state_, &ProcessState::out, std::nullopt); }
Task<std::string> Process::read_stderr_to_end() { return read_to_end(state_, &ProcessState::err, std::nullopt); }

Task<ExitStatus> Process::wait() {
  auto status = co_await wait_exit(state_, std::nullopt);
  co_return *status;
}

Task<std::optional<ExitStatus>> Process::wait_for(Duration d) { return wait_exit(state_, d); }

std::optional<ExitStatus> Process::try_wait() {
  std::vector<WaitNodePtr> woken;
  std::optional<ExitStatus> status;
  {
    std::lock_guard lock(state_->mutex);
    state_->try_reap_locked(woken);
    status = state_->status;
  }
  wake_all(woken);
  return status;
}

bool Process::kill() { return send_signal(SIGKILL); }

bool Process::send_signal(int signal_number) {
  std::lock_guard lock(state_->mutex);
  return state_->signal_locked(signal_number);
}

std::uint64_t Process::dropped_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

// ---- run_and_capture ----

namespace {

// After the exit, output still in the pipes arrives at once; only a grandchild that inherited a
// pipe can hold it open longer. Real time, whatever the clock scale.
constexpr auto kOutputGrace = std::chrono::seconds(2);

Duration real_time(Duration d) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(d) / time_scale());
}

}  // namespace

Task<Result<CapturedOutput>> run_and_capture(ProcessOptions options, Duration timeout) {
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  auto started = Process::start(std::move(options));
  if (!started) co_return error::fail(started.error());
  Process child = std::move(*started);
  child.close_stdin();

  CapturedOutput captured;
  auto status = co_await child.wait_for(timeout);
  if (!status) {
    captured.timed_out = true;
    child.kill();
    status = co_await child.wait();
  }
  captured.status = *status;
  captured.stdout_text = co_await read_to_end(child.state_, &ProcessState::out, real_time(kOutputGrace));
  captured.stderr_text = co_await read_to_end(child.state_, &ProcessState::err, real_time(kOutputGrace));
  co_return captured;
}

Task<Result<CapturedOutput>> run_and_capture(std::filesystem::path program, std::vector<std::string> args,
                                             Duration timeout) {
  ProcessOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.stdin_mode = Stdio::null;
  return run_and_capture(std::move(options), timeout);
}

namespace {

struct ChildSearchPath {
  std::mutex mutex;
  std::optional<std::string> path;
};
ChildSearchPath& child_path_cell() {
  static auto* cell = new ChildSearchPath();  // read by children started until the exit
  return *cell;
}

}  // namespace

void set_child_search_path(std::string path) {
  auto& cell = child_path_cell();
  std::lock_guard lock(cell.mutex);
  cell.path = std::move(path);
}

std::optional<std::string> child_search_path() {
  auto& cell = child_path_cell();
  std::lock_guard lock(cell.mutex);
  return cell.path;
}

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  if (auto path = child_search_path()) env["PATH"] = std::move(*path);
  return env;
}

EnvironmentBlock child_environment_block() {
  EnvironmentBlock block;
  for (auto& [k, v] : current_environment()) block.entries.push_back(k + "=" + v);
  for (auto& e : block.entries) block.pointers.push_back(e.data());
  block.pointers.push_back(nullptr);
  return block;
}

}  // namespace vantrel::runtime
