/*
 * Gives each test its own folder, a keychain entry without a token and a fake server process, then
 * starts the program against them and steers its page over WebDriver. A driven launch keeps a
 * fixed order: program with an inspector port, driver aimed at that port, session, page reloaded
 * with its bridge. Commands then travel as a script into the page, which raises an event and polls
 * for the outcome. The temporary folder holds the logs, the child's pid and the opened addresses,
 * so it must outlive the processes; a second launch needs the first program ended.
 */
#include "program_fixture.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <iostream>
#include <thread>

#include "auth/token_persistence.hpp"
#include "platform/keychain.hpp"
#include "within.hpp"

namespace vantrel::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;

// Counts newlines backwards from the end, so a text that ends in one spends the first on its last
// line's own end. With lines = 1, "a\nb\nc\n" gives "c\n", while "a\nb\nc" gives "b\nc": an
// unfinished last line comes on top of the count.
std::string tail(const std::string& text, std::size_t lines) {
  std::size_t start = text.size();
  for (std::size_t n = 0; n <= lines; ++n) {
    // Empty text, or a newline at index 0: start - 1 would wrap round to the largest size_t and
    // the search would begin at the end again.
    if (start == 0) return text;
    auto nl = text.rfind('\n', start - 1);
    if (nl == std::string::npos) return text;
    start = nl;
  }
  return text.substr(start + 1);
}

// Dispatches the bridge's DOM event and waits in the page for the outcome it stores.
constexpr const char* kInvokeScript = R"js(
const [id, command, args, boundMs, done] = arguments;
const started = Date.now();
if (typeof window.__VT_E2E_INVOKE__ !== "function" || typeof window.__VT_E2E_RESULTS__ !== "object") {
  done({ status: "no-bridge" });
  return;
}
const detail = args === null ? { id, command } : { id, command, args };
window.dispatchEvent(new CustomEvent("__VT_E2E_INVOKE__", { detail }));
const poll = () => {
  const results = window.__VT_E2E_RESULTS__;
  const outcome = results && results[id];
  if (outcome) {
    delete results[id];
    done({ status: outcome.status, value: outcome.status === "ok" ? (outcome.result ?? null) : (outcome.error ?? null) });
    return;
  }
  if (Date.now() - started > boundMs) {
    done({ status: "timeout" });
    return;
  }
  setTimeout(poll, 20);
};
poll();
)js";

constexpr const char* kBridgeReadyScript =
    "return document.readyState === 'complete' && typeof window.__VT_E2E_INVOKE__ === 'function' && "
    "typeof window.__VT_E2E_RESULTS__ === 'object';";

}  // namespace

void ProgramTest::SetUp() {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the end-to-end runs need a display (run them through ctest)";
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "the end-to-end runs need a session bus";
  temp = std::make_unique<test_support::TempFolder>("vantrel-e2e");
  home = temp->path() / "home";
  data_home = temp->path() / "data";
  for (const char* sub : {"home", "data", "config", "cache", "run", "work"}) fs::create_directories(temp->path() / sub);
  fs::permissions(temp->path() / "run", fs::perms::owner_all, fs::perm_options::replace);

  // One keyring serves every test of the run: no token of an earlier test may be found.
  auto entry = platform::system_keychain()->open(auth::kKeychainService, auth::kKeychainAccount);
  ASSERT_TRUE(entry) << "the keychain cannot be opened: " << entry.error().message;
  auto removed = (*entry)->delete_password();
  ASSERT_TRUE(removed) << "the keychain does not answer: " << removed.error().message;

  // The desktop's opener hands web addresses to the recorder instead of a browser.
  fs::create_directories(data_home / "applications");
  // Each stream is a temporary, closed at the end of its statement, so both files are written out
  // before a program looks them up through its XDG folders.
  std::ofstream(data_home / "applications" / "vantrel-e2e-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Address recorder\nExec=" << VANTREL_E2E_URL_RECORDER
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(temp->path() / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=vantrel-e2e-browser.desktop\n"
         "x-scheme-handler/https=vantrel-e2e-browser.desktop\n";

  ASSERT_NO_FATAL_FAILURE(start_fake_server());
}

void ProgramTest::TearDown() {
  // The logs come first because they lie in the temporary folder, which is given up at the end;
  // VANTREL_E2E_LOGS prints them for a passing test too.
  if (HasFailure() || std::getenv("VANTREL_E2E_LOGS")) std::cerr << logs();
  if (HasFailure() && session && program.running()) {
    // What the page showed when the test failed, beside the test's own screenshots.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto shot = save_screenshot(std::string("e2e-failed-") + (info ? info->name() : "test"));
    std::cerr << (shot ? "screenshot of the failure: " + shot->string() : "no screenshot: " + shot.error()) << "\n";
  }
  if (session) {
    // With the program gone there is no page to end the session on, so the session is only
    // dropped. Either way that happens before the driver it talks to is stopped.
    if (program.running()) (void)session->close();
    session.reset();
  }
  program.stop(10s);
  driver.stop(5s);
  fake.stop(5s);
  temp.reset();
}

void ProgramTest::start_fake_server() {
  ChildProcess::Options o;
  o.argv = {VANTREL_FAKE_SERVER_PROGRAM};
  o.log = temp->path() / "fake-server.log";
  auto started = ChildProcess::start(o);
  ASSERT_TRUE(started) << started.error();
  fake = std::move(*started);
  // Its first line is its base URL.
  ASSERT_TRUE(within(kHangGuard, [&] {
    std::string text = fake.log_text();
    auto nl = text.find('\n');
    if (nl == std::string::npos) return false;
    fake_url = text.substr(0, nl);
    return true;
  })) << "the fake server printed no address: " << fake.log_text();
  ASSERT_TRUE(fake_url.starts_with("http://127.0.0.1:")) << fake_url;
}

void ProgramTest::launch(LaunchOptions options) {
  ASSERT_FALSE(program.running()) << "the program is already running";
  session.reset();
  driver.stop(5s);
  int inspector_port = test_support::free_loopback_port();
  ASSERT_GT(inspector_port, 0);
  ASSERT_NO_FATAL_FAILURE(start_program(options, inspector_port));
  // Raised only after a successful start. start_program() names its log with launches + 1 and
  // attach_driver() with launches, so the first launch writes program-1.log and driver-1.log.
  ++launches;
  if (!options.drive) return;
  ASSERT_NO_FATAL_FAILURE(attach_driver(inspector_port));
  ASSERT_NO_FATAL_FAILURE(open_bridge_page());
}

void ProgramTest::start_program(const LaunchOptions& options, int inspector_port) {
  const fs::path t = temp->path();
  ChildProcess::Options o;
  o.argv = {VANTREL_PROGRAM, "--automation"};
  o.env = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", data_home.string()},
      {"XDG_CONFIG_HOME", (t / "config").string()},
      {"XDG_CACHE_HOME", (t / "cache").string()},
      {"XDG_RUNTIME_DIR", (t / "run").string()},
      // The web inspector's server, which WebKitWebDriver attaches to.
      {"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(inspector_port)},
      // The development build's addresses of the server and the identity provider.
      {"VANTREL_DEV_SERVER_URL", fake_url},
      {"VANTREL_DEV_AUTH_ORIGIN", fake_url},
      {"VANTREL_DEV_RECORDING_CHILD", std::nullopt},
      {"VANTREL_E2E_CHILD_PID_FILE", recording_child_pid_file().string()},
      {"SPDLOG_LEVEL", "info"},
      // xdg-open's desktop-neutral path, which honours the handlers above and BROWSER.
      {"XDG_CURRENT_DESKTOP", std::nullopt},
      {"DESKTOP_SESSION", std::nullopt},
      {"KDE_FULL_SESSION", std::nullopt},
      {"GNOME_DESKTOP_SESSION_ID", std::nullopt},
      {"BROWSER", VANTREL_E2E_URL_RECORDER},
      {"VANTREL_E2E_OPENED_URLS", opened_urls_file().string()},
      // WebKit's own default: WebDriver screenshots never answer without compositing.
      {"WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt},
  };
  if (options.recording_child) {
    // A pid left by an earlier launch would be taken by recording_child_pid() for the new child's.
    // A file that is not there is no error.
    std::error_code ec;
    fs::remove(recording_child_pid_file(), ec);
    o.env["VANTREL_DEV_RECORDING_CHILD"] = VANTREL_E2E_RECORDING_CHILD;
  }
  // Applied last, so a test's own variables win over the values above.
  for (const auto& [name, value] : options.env) o.env[name] = value;
  o.log = t / ("program-" + std::to_string(launches + 1) + ".log");
  // A working folder without a .env file above it.
  o.working_dir = t / "work";
  auto started = ChildProcess::start(o);
  ASSERT_TRUE(started) << started.error();
  program = std::move(*started);
}

void ProgramTest::attach_driver(int inspector_port) {
  // The wait also ends when the program dies, so a crash at start is told at once; the next check
  // tells the two endings apart.
  ASSERT_TRUE(within(kHangGuard, [&] { return test_support::loopback_port_open(inspector_port) || !program.running(); }))
      << "the program opened no inspector server on port " << inspector_port;
  ASSERT_TRUE(program.running()) << "the program ended with " << program.exit_code().value_or(-1);

  int port = test_support::free_loopback_port();
  ASSERT_GT(port, 0);
  ChildProcess::Options o;
  o.argv = {VANTREL_WEBKIT_DRIVER, "--port=" + std::to_string(port),
            "--target=127.0.0.1:" + std::to_string(inspector_port)};
  o.log = temp->path() / ("driver-" + std::to_string(launches) + ".log");
  auto started = ChildProcess::start(o);
  ASSERT_TRUE(started) << started.error();
  driver = std::move(*started);
  WebDriverClient client(port);
  ASSERT_TRUE(within(kHangGuard, [&] { return client.ready() || !driver.running(); })) << "WebKitWebDriver is not ready";
  ASSERT_TRUE(driver.running()) << "WebKitWebDriver ended: " << driver.log_text();

  // The main window's view is handed to the session once it exists.
  std::string last;
  ASSERT_TRUE(within(
      kHangGuard,
      [&] {
        auto opened = WebDriverSession::open(client, Json::object(), kHangGuard);
        if (!opened) {
          last = opened.error();
          // True here means stop waiting, not success: the session stays empty and the assertion
          // after the wait reports it.
          return !program.running();
        }
        session.emplace(std::move(*opened));
        return true;
      },
      500ms))
      << "no WebDriver session: " << last;
  ASSERT_TRUE(session) << "the program ended before a session opened: " << last;
  // Beyond the bound of every invocation's own wait in the page (see kInvokeScript).
  auto timeouts = session->set_script_timeout(2 * kHangGuard);
  ASSERT_TRUE(timeouts) << timeouts.error();
}

// Leaves the session on the loaded page's own address with the fragment #e2e-bridge, which has to
// be in place before the load that installs the bridge.
void ProgramTest::open_bridge_page() {
  // The page the program loaded (not about:blank), then the same page with the bridge fragment.
  std::string url;
  std::string last;
  ASSERT_TRUE(within(kHangGuard, [&] {
    auto current = session->current_url();
    if (!current) {
      last = current.error();
      return false;
    }
    url = *current;
    return !url.empty() && !url.starts_with("about:");
  })) << "the page did not load: " << (url.empty() ? last : url);
  // Drops a fragment already there: "index#home" becomes "index". Without a '#', find() gives npos
  // and substr() keeps the whole address.
  std::string base = url.substr(0, url.find('#'));
  auto navigated = session->navigate(base + "#e2e-bridge");
  ASSERT_TRUE(navigated) << navigated.error();
  // A fragment change alone keeps the page; the bridge is installed at load.
  auto reloaded = session->refresh();
  ASSERT_TRUE(reloaded) << reloaded.error();
  ASSERT_TRUE(within(kHangGuard, [&] {
    // The script can fail while the page is reloading, so an error only counts as not ready yet;
    // the last one is kept for the message.
    auto ready = session->execute(kBridgeReadyScript);
    if (!ready) last = ready.error();
    return ready && *ready == true;
  }, 200ms)) << "the automation bridge did not appear: " << last;
}

void ProgramTest::stop_program() {
  if (session) {
    (void)session->close();
    session.reset();
  }
  program.stop(10s);
  driver.stop(5s);
}

// An error answered by the command is still a reply, with ok false. The unexpected branch means no
// usable answer came at all: no session, a failed script, a timeout or no bridge.
Outcome<BridgeReply> ProgramTest::invoke(const std::string& command, const Json& args,
                                         std::chrono::milliseconds timeout) {
  if (!session) return std::unexpected("no WebDriver session");
  // Shared by the tests of the process. A fresh id per call keeps the late outcome of a timed-out
  // command from being read as the answer to a later one.
  static int counter = 0;
  std::string id = "e2e-" + std::to_string(++counter);
  // The page gives up by itself after timeout; the extra 15 s let its "timeout" status arrive
  // before this side stops waiting. With a timeout of 10 s this side allows 25 s.
  auto answer = session->execute_async(kInvokeScript, Json::array({id, command, args, timeout.count()}), timeout + 15s);
  if (!answer) return std::unexpected(answer.error());
  std::string status = answer->is_object() ? answer->value("status", "") : "";
  if (status == "ok" || status == "error") return BridgeReply{status == "ok", answer->value("value", Json())};
  if (status == "timeout") return std::unexpected(command + " did not answer within " + std::to_string(timeout.count()) + " ms");
  if (status == "no-bridge") return std::unexpected("the page has no automation bridge");
  return std::unexpected("unexpected bridge answer: " + answer->dump());
}

// Each try runs the command again, so it must be one that may be repeated. Running out of time is
// not marked in the result: the last reply may be ok with another value, and the caller has to
// compare it.
Outcome<BridgeReply> ProgramTest::invoke_until(const std::string& command, const Json& args, const Json& expected,
                                               std::chrono::milliseconds timeout) {
  Outcome<BridgeReply> last = std::unexpected("no answer");
  within(timeout, [&] {
    last = invoke(command, args);
    return last && last->ok && last->value == expected;
  }, 250ms);
  return last;
}

Outcome<fs::path> ProgramTest::save_screenshot(const std::string& name) {
  if (!session) return std::unexpected("no WebDriver session");
  auto png = session->screenshot_png();
  if (!png) return std::unexpected(png.error());
  const char* out = std::getenv("VANTREL_TEST_OUTPUT");
  fs::path file = (out && *out ? fs::path(out) : fs::temp_directory_path()) / (name + ".png");
  // Written beside and renamed into place: a run beside this one on the same build folder never
  // reads a half-written picture of the other.
  fs::path part = file;
  // += appends to the name without a separator: shot.png becomes shot.png.4711.part in process
  // 4711. Being in the same folder, it can be renamed over the target in one step.
  part += "." + std::to_string(::getpid()) + ".part";
  {
    std::ofstream f(part, std::ios::binary | std::ios::trunc);
    f << *png;
    if (!f) return std::unexpected("could not write " + part.string());
  }
  std::error_code ec;
  fs::rename(part, file, ec);
  if (ec) {
    fs::remove(part, ec);
    return std::unexpected("could not write " + file.string());
  }
  return file;
}

std::optional<pid_t> ProgramTest::recording_child_pid(std::chrono::milliseconds timeout) {
  std::optional<pid_t> pid;
  within(timeout, [&] {
    std::string text = test_support::read_file(recording_child_pid_file());
    // The newline marks a finished write: "12" could be the start of "1234\n".
    if (text.empty() || text.back() != '\n') return false;
    pid = static_cast<pid_t>(std::atoi(text.c_str()));
    return *pid > 0;
  });
  // Text that is no number makes atoi() give 0, and the wait can run out with that stored. To
  // kill() a pid of 0 or below means a process group, so callers get none instead.
  if (pid && *pid <= 0) pid.reset();
  return pid;
}

std::vector<std::string> ProgramTest::opened_urls() const {
  std::vector<std::string> out;
  std::istringstream lines(test_support::read_file(opened_urls_file()));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

bool ProgramTest::wait_for_opened_url(const std::string& url, std::chrono::milliseconds timeout) const {
  return within(timeout, [&] {
    auto urls = opened_urls();
    return std::ranges::find(urls, url) != urls.end();
  });
}

std::vector<std::string> ProgramTest::error_lines() const {
  // Matches the whole line: timestamp ending in Z, level word, message. A warning does not match,
  // nor does a continuation line without a timestamp, so only the first line of a multi-line error
  // is returned. Static, to compile the pattern once.
  static const std::regex error_line(R"(^\d{4}-\d\d-\d\dT[0-9:.]+Z (error|critical) .*$)");
  std::vector<std::string> out;
  std::istringstream log(program.log_text());
  for (std::string line; std::getline(log, line);)
    if (std::regex_match(line, error_line)) out.push_back(line);
  return out;
}

std::string ProgramTest::logs() const {
  std::string out;
  // SetUp() can fail before the folder exists, and TearDown() still asks for the logs.
  if (!temp) return out;
  for (const auto& entry : fs::directory_iterator(temp->path())) {
    if (entry.path().extension() != ".log") continue;
    out += "---- " + entry.path().filename().string() + " (last lines)\n" +
           tail(test_support::read_file(entry.path()), 40) + "\n";
  }
  return out;
}

}  // namespace vantrel::e2e
