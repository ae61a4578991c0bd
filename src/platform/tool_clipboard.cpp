/*
 * Sets the clipboard and pastes by running the macOS tools pbcopy and osascript, and elsewhere
 * offers a clipboard that refuses both with a fixed text. Copying tries pbcopy first and turns to
 * osascript when pbcopy ends badly or runs out of time. Whatever the tools printed is made valid
 * UTF-8, trimmed and joined into the error message. `fallback_clipboard` picks the implementation
 * at compile time.
 */
#include <fmt/core.h>

#include "platform/clipboard.hpp"
#include "runtime/process.hpp"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

// A tool that does not end in this time is killed and counts as failed.
constexpr auto kToolTimeout = 30s;

// The keystroke goes to whichever application is in front, and macOS allows it only with the
// Accessibility permission that the paste errors mention.
constexpr std::string_view kPasteScript =
    R"(tell application "System Events" to keystroke "v" using command down)";

// UTF-8 with each byte that does not start a valid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    // The leading bits give the sequence length: 0xC3 is 110xxxxx, so 2. A continuation byte such
    // as 0x82 gives 0 and is invalid as a start.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII characters.
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(in[i + 1]);
      // After 0xE0 a second byte below 0xA0 is overlong; after 0xED one from 0xA0 up would encode
      // a surrogate.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(in[i + 1]);
      // After 0xF0 a second byte below 0x90 is overlong; after 0xF4 one from 0x90 up lies beyond
      // U+10FFFF.
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Advances by one byte, not by the expected length, so that valid text after a broken
      // sequence survives. E2 82 41 gives two replacement characters and then "A".
      ++i;
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

std::string trim(std::string s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  // For a blank string `b` has reached the end, and substr at that position gives an empty string.
  return s.substr(b, e - b);
}

// Changes a copy of the environment, leaving this process's own locale alone. pbcopy decodes its
// input by the locale, so non-ASCII text depends on these values.
std::map<std::string, std::string> utf8_environment() {
  auto env = runtime::current_environment();
  env["LANG"] = "en_US.UTF-8";
  env["LC_ALL"] = "en_US.UTF-8";
  env["LC_CTYPE"] = "UTF-8";
  return env;
}

class MacToolClipboard final : public Clipboard {
 public:
  explicit MacToolClipboard(MacClipboardTools tools) : tools_(std::move(tools)) {}

  runtime::Task<ClipboardResult> set_text(std::string text) override {
    runtime::ProcessOptions pbcopy;
    pbcopy.program = tools_.pbcopy;
    pbcopy.env = utf8_environment();
    pbcopy.stdin_mode = runtime::Stdio::pipe;
    pbcopy.stdout_mode = runtime::Stdio::inherit;
    pbcopy.stderr_mode = runtime::Stdio::inherit;
    auto started = runtime::Process::start(std::move(pbcopy));
    if (!started)
      co_return std::unexpected(fmt::format("Failed to run pbcopy: {}", started.error().message()));
    // Empty text needs no write: closing stdin at once gives pbcopy an empty input.
    if (!text.empty()) {
      auto written = co_await started->write_stdin(text);
      if (!written) {
        // A failed write ends the copy here, without trying osascript.
        started->close_stdin();
        (void)started->kill();
        co_return std::unexpected(
            fmt::format("Failed to write to pbcopy stdin: {}", written.error().message()));
      }
    }
    // pbcopy reads until end of input, so waiting before this close would last until the timeout.
    started->close_stdin();
    auto status = co_await started->wait_for(kToolTimeout);
    // No status means the wait failed or timed out. The tool is killed, and control goes on to the
    // fallback just as after a bad exit.
    if (!status) (void)started->kill();
    if (status && status->success()) co_return ClipboardResult{};

    runtime::ProcessOptions fallback;
    fallback.program = tools_.osascript;
    fallback.env = utf8_environment();
    // The text travels as an argument and is not spliced into the script, so quotes in it need no
    // escaping; "--" keeps a leading dash from being read as an option.
    fallback.args = {"-e", "on run argv", "-e", "set the clipboard to (item 1 of argv)",
                     "-e", "end run",     "--", text};
    auto ran = co_await runtime::run_and_capture(std::move(fallback), kToolTimeout);
    if (!ran)
      co_return std::unexpected(
          fmt::format("Failed to run osascript clipboard fallback: {}", ran.error().message()));
    if (!ran->timed_out && ran->status.success()) co_return ClipboardResult{};
    std::string details = tool_failure_details(ran->stderr_text, ran->stdout_text);
    if (details.empty())
      co_return std::unexpected(
          std::string("Failed to copy transcript to clipboard (pbcopy + osascript fallback failed)."));
    co_return std::unexpected(fmt::format(
        "Failed to copy transcript to clipboard (pbcopy + osascript fallback failed). Details: {}", details));
  }

  runtime::Task<ClipboardResult> paste() override {
    std::vector<std::string> args{"-e", std::string(kPasteScript)};
    auto ran = co_await runtime::run_and_capture(tools_.osascript, std::move(args), kToolTimeout);
    if (!ran) co_return std::unexpected(fmt::format("Failed to run osascript: {}", ran.error().message()));
    // A timeout is tested separately, so a run that was cut short is not taken for a success.
    if (!ran->timed_out && ran->status.success()) co_return ClipboardResult{};
    std::string details = tool_failure_details(ran->stderr_text, ran->stdout_text);
    if (details.empty())
      co_return std::unexpected(
          std::string("Paste failed (osascript exit non-zero). Ensure Vantrel has Accessibility permissions "
                      "in System Settings."));
    co_return std::unexpected(fmt::format(
        "Paste failed. Ensure Vantrel has Accessibility permissions in System Settings. Details: {}",
        details));
  }

 private:
  MacClipboardTools tools_;
};

class UnavailableClipboard final : public Clipboard {
 public:
  runtime::Task<ClipboardResult> set_text(std::string) override {
    co_return std::unexpected(
        std::string("Failed to copy transcript to clipboard: the system clipboard is only available in the "
                    "desktop program"));
  }
  runtime::Task<ClipboardResult> paste() override {
    co_return std::unexpected(
        std::string("Paste failed: pasting is only available in the desktop program on an X11 display"));
  }
};

}  // namespace

// Default for clipboards that cannot tell which window has the focus.
runtime::Task<std::optional<WindowId>> Clipboard::focused_window() { co_return std::nullopt; }

// Ignores the window and pastes wherever the focus is, unless a subclass overrides it.
runtime::Task<ClipboardResult> Clipboard::paste_into(WindowId) { co_return co_await paste(); }

// Puts stderr first and skips blank parts: "denied\n" with an empty stdout gives "denied", and
// with "x" on stdout "denied | x". An empty result tells callers to use their message without
// details.
std::string tool_failure_details(std::string_view stderr_bytes, std::string_view stdout_bytes) {
  std::string details;
  for (auto bytes : {stderr_bytes, stdout_bytes}) {
    std::string part = trim(lossy_utf8(bytes));
    if (part.empty()) continue;
    if (!details.empty()) details += " | ";
    details += part;
  }
  return details;
}

std::shared_ptr<Clipboard> macos_tool_clipboard(MacClipboardTools tools) {
  return std::make_shared<MacToolClipboard>(std::move(tools));
}

std::shared_ptr<Clipboard> fallback_clipboard() {
#if defined(__APPLE__)
  return macos_tool_clipboard();
#else
  return std::make_shared<UnavailableClipboard>();
#endif
}

}  // namespace vantrel::platform
