/*
 * Asks the user's login shell for its PATH and hands it to child processes once, and in
 * development builds reads a .env file and server addresses from the environment. The import
 * shares one ImportState: an early start marks it pending and later stores the shell's answer, and
 * the first import call to take an answer applies it and records the outcome that later calls
 * return. The shell runs without the state's lock held. load_dotenv changes the process
 * environment itself, so it has to run before other threads exist.
 */
#include "app_setup/entry_environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#ifndef VANTREL_DEV_BUILD
#define VANTREL_DEV_BUILD 0
#endif

namespace vantrel::app_setup {
namespace {

// Startup files of an interactive shell may print text of their own, so the output of env is
// fenced by these markers and the rest is ignored.
constexpr std::string_view kBegin = "__VANTREL_PATH_BEGIN__";
constexpr std::string_view kEnd = "__VANTREL_PATH_END__";

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string home_folder() {
  std::string home = env_text("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// One line of a .env file: false for a malformed one. Blank and comment lines give no key.
bool parse_line(std::string_view line, std::string& key, std::string& value) {
  // Cleared first, so a blank or comment line returns true with an empty key, which load_dotenv
  // takes as a line to skip.
  key.clear();
  value.clear();
  line = trim(line);
  if (line.empty() || line.front() == '#') return true;
  if (line.starts_with("export ")) line = trim(line.substr(7));
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view k = trim(line.substr(0, eq));
  std::string_view v = trim(line.substr(eq + 1));
  if (!valid_key(k)) return false;
  // A quoted value ends at the next quote of the same kind, with no escapes, and only a comment
  // may follow. The line export A = "x y" # note gives the key A and the value x y, while A='a'b
  // is malformed.
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    char q = v.front();
    auto close = v.find(q, 1);
    if (close == std::string_view::npos) return false;
    std::string_view rest = trim(v.substr(close + 1));
    if (!rest.empty() && rest.front() != '#') return false;
    v = v.substr(1, close - 1);
  } else if (auto hash = v.find(" #"); hash != std::string_view::npos) {
    // A comment after an unquoted value needs a blank before the hash: A=x #1 gives x, but A=x#1
    // keeps x#1.
    v = trim(v.substr(0, hash));
  }
  key.assign(k);
  value.assign(v);
  return true;
}

}  // namespace

bool development_build() noexcept { return VANTREL_DEV_BUILD != 0; }

std::string login_shell_program() {
  std::string shell = env_text("SHELL");
  if (!shell.empty()) return shell;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && *pw->pw_shell) return pw->pw_shell;
  return "/bin/sh";
}

namespace {

runtime::ProcessOptions login_shell_process(const LoginShellOptions& options) {
  runtime::ProcessOptions p;
  p.program = options.shell.empty() ? login_shell_program() : options.shell;
  std::string script = "printf '%s\\n' " + std::string(kBegin) + "; env; printf '%s\\n' " + std::string(kEnd);
  p.args = {"-i", "-l", "-c", script};
  auto env = runtime::current_environment();
  env["DISABLE_AUTO_UPDATE"] = "true";
  p.env = std::move(env);
  p.working_dir = home_folder();
  // A startup file that tries to read input gets end of file at once instead of waiting until the
  // bound runs out.
  p.stdin_mode = runtime::Stdio::null;
  return p;
}

Result<std::string> login_shell_path(const Result<runtime::CapturedOutput>& out, std::chrono::milliseconds bound) {
  if (!out) return fail(AppError::IoError("login shell could not be started: " + out.error().message()));
  if (out->timed_out)
    return fail(AppError::IoError("login shell did not answer within " + std::to_string(bound.count()) +
                                  " ms and was stopped"));
  const std::string& text = out->stdout_text;
  auto begin = text.find(kBegin);
  auto end = begin == std::string::npos ? std::string::npos : text.find(kEnd, begin);
  if (begin == std::string::npos || end == std::string::npos)
    return fail(AppError::IoError("login shell output had no environment (" + out->status.to_string() + ")"));
  // The slice starts right after the begin marker, so its first line is the empty rest of the
  // marker's line. For a slice of "\nPATH=/a:/b\n" the loop skips the empty line and returns
  // /a:/b. Matching at the start of a line keeps MANPATH= from being taken.
  std::istringstream lines(text.substr(begin + kBegin.size(), end - begin - kBegin.size()));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("PATH=")) continue;
    std::string path = line.substr(5);
    if (path.empty()) break;
    return path;
  }
  return fail(AppError::IoError("login shell environment had no PATH"));
}

}  // namespace

// The coroutine keeps only the options and the output in its frame; the process options, the
// environment and the parsing live in the plain functions above, so that the frame stays within
// the size Asio recycles (255 chunks, 1020 bytes).
runtime::Task<Result<std::string>> read_login_shell_path_async(LoginShellOptions options) {
  auto run = runtime::run_and_capture(login_shell_process(options), options.bound);
  auto out = co_await std::move(run);
  co_return login_shell_path(out, options.bound);
}

Result<std::string> read_login_shell_path(const LoginShellOptions& options) {
  return runtime::block_on(read_login_shell_path_async(options));
}

namespace {

// The one import of the process: its outcome once applied, and the shell started early by
// begin_login_shell_path_import whose answer is still to come.
struct ImportState {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<Status> outcome;
  // Set by begin_login_shell_path_import and not reset afterwards: while no outcome is recorded,
  // it tells importers to wait for the answer instead of running a shell.
  bool pending = false;
  // Empty means the early shell has not answered yet; a failed Result is an answer too and also
  // ends the wait.
  std::optional<Result<std::string>> answer;
};
ImportState& import_state() {
  static auto* state = new ImportState();  // used until the exit
  return *state;
}

// Under the state's lock: hands the PATH to the children once and records the outcome. The
// process environment itself is not changed: other threads read it by now.
const Status& apply_locked(ImportState& st, const Result<std::string>& path) {
  // The first outcome stays, even a failure, so later calls neither retry nor replace the PATH.
  // The returned reference points into the state, so callers copy it while they still hold the
  // lock.
  if (!st.outcome) {
    if (path) {
      runtime::set_child_search_path(*path);
      st.outcome = Status{};
    } else {
      st.outcome = fail(path.error());
    }
  }
  return *st.outcome;
}

runtime::Task<void> run_early_import(LoginShellOptions options) {
  auto read = read_login_shell_path_async(std::move(options));
  auto path = co_await std::move(read);
  auto& st = import_state();
  std::lock_guard lock(st.mutex);
  // Stored but not applied: the children get the PATH only when one of the import calls takes this
  // answer. Both import forms may be waiting, hence notify_all.
  st.answer = std::move(path);
  st.answered.notify_all();
}

}  // namespace

Status import_login_shell_path(const LoginShellOptions& options) {
  auto& st = import_state();
  std::unique_lock lock(st.mutex);
  if (st.outcome) return *st.outcome;
  if (st.pending) {
    st.answered.wait(lock, [&] { return st.answer.has_value(); });
    return apply_locked(st, *st.answer);
  }
  // The lock is released while the shell runs, so other callers are not held up for its whole
  // bound. Two callers can therefore each run a shell; apply_locked keeps the outcome of whichever
  // relocks first.
  lock.unlock();
  auto path = read_login_shell_path(options);
  lock.lock();
  return apply_locked(st, path);
}

void begin_login_shell_path_import(const LoginShellOptions& options) {
  auto& st = import_state();
  {
    std::lock_guard lock(st.mutex);
    if (st.pending || st.outcome) return;
    st.pending = true;
  }
  runtime::spawn(run_early_import(options), "login-shell-path");
}

runtime::Task<Status> import_login_shell_path_async(LoginShellOptions options) {
  auto& st = import_state();
  bool pending = false;
  {
    std::lock_guard lock(st.mutex);
    if (st.outcome) co_return *st.outcome;
    // Copied out so that the lock ends with this block; the mutex must not stay held across the
    // co_await below.
    pending = st.pending;
  }
  if (pending) {
    // The shell's own bound ends the wait; it runs on the blocking pool, not on a runtime thread.
    auto wait = [] {
      auto& s = import_state();
      std::unique_lock lock(s.mutex);
      s.answered.wait(lock, [&] { return s.answer.has_value(); });
      // The lambda's plain return type drops the reference, so the Status is copied before the
      // lock is released.
      return apply_locked(s, *s.answer);
    };
    co_return co_await runtime::blocking(std::move(wait));
  }
  auto read = read_login_shell_path_async(std::move(options));
  auto path = co_await std::move(read);
  std::lock_guard lock(st.mutex);
  co_return apply_locked(st, path);
}

std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  std::optional<std::filesystem::path> found;
  for (;;) {
    auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) {
      found = candidate;
      break;
    }
    // The parent of the root is the root itself, which ends the climb: /a/b, /a, / and then stop.
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  if (!found) return std::nullopt;
  std::ifstream in(*found, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line, key, value;
  bool first = true;
  while (std::getline(in, line)) {
    // Left in place, these three bytes would make even a leading comment or blank line malformed,
    // and reading would end at the first line.
    if (first && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    first = false;
    // Variables set by earlier lines stay set, and the file still counts as read.
    if (!parse_line(line, key, value)) break;
    if (key.empty()) continue;
    ::setenv(key.c_str(), value.c_str(), 0);  // a variable already set keeps its value
  }
  return found;
}

std::optional<std::filesystem::path> load_environment_overrides() {
  if (!development_build()) return std::nullopt;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return load_dotenv(cwd);
}

std::optional<DevelopmentAddresses> development_addresses() {
  if (!development_build()) return std::nullopt;
  // Trailing slashes are removed before the test for empty, so a value made only of slashes counts
  // as unset.
  std::string server = env_text("VANTREL_DEV_SERVER_URL");
  while (!server.empty() && server.back() == '/') server.pop_back();
  if (server.empty()) return std::nullopt;
  DevelopmentAddresses out;
  out.server_url = server;
  out.auth_origin = env_text("VANTREL_DEV_AUTH_ORIGIN");
  while (!out.auth_origin.empty() && out.auth_origin.back() == '/') out.auth_origin.pop_back();
  if (out.auth_origin.empty()) out.auth_origin = server;
  return out;
}

}  // namespace vantrel::app_setup
