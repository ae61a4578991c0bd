// The clipboard and paste paths: the macOS tools (pbcopy, the osascript fall-back and the
// keystroke) against fake tool scripts, byte for byte; the commands' fall-back on Linux without
// a desktop host; the stop request.

#include <gtest/gtest.h>

#include "dictation_host.hpp"
#include "platform/clipboard.hpp"

namespace vantrel::dictation_test {
namespace {

// Drives the clipboard through fake command-line tools and checks the bytes, arguments and error
// texts that come out. Each macOS case builds its own tool folder, steers the scripts' exit codes
// and output through environment variables, calls the clipboard and then reads the files the
// scripts left behind. The later cases go through the app's commands instead, first with no
// clipboard installed and then with the fake-tool one. These texts hold what quoting or newline
// conversion would damage: nothing at all, both quote marks, backslashes, CRLF, multi-byte
// characters and a would-be script injection.
const std::string kTexts[] = {
    "",
    "plain",
    "say \"hi\" and 'bye'",
    R"(back\slash \\ \n not a newline)",
    "line one\nline two\r\n\ttabbed\n",
    "Grüße, 日本語, emoji 🎤",
    "end run\n\" & do shell script \"touch /tmp/x\" & \"",
};

// Fake tools: pbcopy stores its standard input and the three locale variables, then exits with
// $PBCOPY_STATUS; osascript stores its arguments (NUL-separated), prints $OSA_OUT / $OSA_ERR and
// exits with $OSA_STATUS.
struct Tools {
  // Declared first because members are built in this order: the scripts are written into this
  // folder, and TOOL_DIR and the clipboard depend on it.
  test_support::TempFolder tmp;
  platform::MacClipboardTools paths{
      write_script(tmp / "pbcopy",
                   "cat > \"$TOOL_DIR/pbcopy.in\"\nprintf '%s|%s|%s' \"$LANG\" \"$LC_ALL\" \"$LC_CTYPE\" > "
                   "\"$TOOL_DIR/pbcopy.env\"\nexit ${PBCOPY_STATUS:-0}\n",
                   "/bin/sh"),
      write_script(tmp / "osascript",
                   "printf '%s\\0' \"$@\" > \"$TOOL_DIR/osa.args\"\nprintf '%s' \"$OSA_OUT\"\n"
                   "printf '%s' \"$OSA_ERR\" >&2\nexit ${OSA_STATUS:-0}\n",
                   "/bin/sh")};
  ScopedEnv dir{"TOOL_DIR", tmp.path().string()};
  std::shared_ptr<platform::Clipboard> clipboard = platform::macos_tool_clipboard(paths);

  // Splits on the NUL after each argument, so newlines and empty arguments survive: the four bytes
  // "--", NUL, NUL give "--" and "". The last argument needs its NUL too, which the script's
  // printf writes.
  std::vector<std::string> osa_args() {
    std::string raw = read_file(tmp / "osa.args");
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < raw.size()) {
      auto end = raw.find('\0', at);
      out.push_back(raw.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
};

TEST(MacClipboard, PbcopyGetsTheTextByteForByte) {
  Tools tools;
  for (const auto& text : kTexts) {
    SCOPED_TRACE(text);
    auto r = runtime::block_on(tools.clipboard->set_text(text));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(tools.tmp / "pbcopy.in"), text);
    // The test sets none of these three variables itself. pbcopy decodes its input by locale, so
    // texts such as "Grüße" need UTF-8 named here.
    EXPECT_EQ(read_file(tools.tmp / "pbcopy.env"), "en_US.UTF-8|en_US.UTF-8|UTF-8");
    // The folder is shared by the whole loop, so a fall-back run for one text would also fail the
    // rounds after it.
    EXPECT_FALSE(std::filesystem::exists(tools.tmp / "osa.args"));
  }
}

TEST(MacClipboard, TheFallbackGetsTheTextAsItsArgument) {
  Tools tools;
  // The fake pbcopy still stores its input but then exits with 1, which sends set_text on to
  // osascript.
  ScopedEnv failing("PBCOPY_STATUS", "1");
  for (const auto& text : kTexts) {
    SCOPED_TRACE(text);
    auto r = runtime::block_on(tools.clipboard->set_text(text));
    ASSERT_TRUE(r) << r.error();
    // The text follows "--" as an argument of its own and never becomes script source, so the
    // sample with "end run" and "do shell script" arrives as plain data.
    EXPECT_EQ(tools.osa_args(),
              (std::vector<std::string>{"-e", "on run argv", "-e", "set the clipboard to (item 1 of argv)",
                                        "-e", "end run", "--", text}));
  }
}

TEST(MacClipboard, FailureTexts) {
  Tools tools;
  ScopedEnv failing("PBCOPY_STATUS", "1");
  ScopedEnv osa("OSA_STATUS", "1");
  {
    // Both streams are trimmed and joined with " | ", standard error first: "  execution error \n"
    // and " partial " become "execution error | partial".
    ScopedEnv err("OSA_ERR", "  execution error \n"), out("OSA_OUT", " partial ");
    EXPECT_EQ(runtime::block_on(tools.clipboard->set_text("x")).error(),
              "Failed to copy transcript to clipboard (pbcopy + osascript fallback failed). Details: "
              "execution error | "
              "partial");
    EXPECT_EQ(runtime::block_on(tools.clipboard->paste()).error(),
              "Paste failed. Ensure Vantrel has Accessibility permissions in System Settings. Details: "
              "execution error "
              "| partial");
  }
  {
    // With nothing on standard output, the details are the error text alone, without a separator.
    ScopedEnv err("OSA_ERR", "not allowed to send keystrokes");
    EXPECT_EQ(runtime::block_on(tools.clipboard->paste()).error(),
              "Paste failed. Ensure Vantrel has Accessibility permissions in System Settings. Details: not "
              "allowed to "
              "send keystrokes");
  }
  // With both streams empty the "Details:" part is dropped, and the paste message names the
  // non-zero exit instead.
  EXPECT_EQ(runtime::block_on(tools.clipboard->set_text("x")).error(),
            "Failed to copy transcript to clipboard (pbcopy + osascript fallback failed).");
  EXPECT_EQ(runtime::block_on(tools.clipboard->paste()).error(),
            "Paste failed (osascript exit non-zero). Ensure Vantrel has Accessibility permissions in System "
            "Settings.");
  // A tool that cannot be started gives a different message from one that ran and failed, and it
  // names the tool.
  auto missing = platform::macos_tool_clipboard({"/no/such/pbcopy", "/no/such/osascript"});
  EXPECT_TRUE(runtime::block_on(missing->set_text("x")).error().starts_with("Failed to run pbcopy: "));
  EXPECT_TRUE(runtime::block_on(missing->paste()).error().starts_with("Failed to run osascript: "));
}

TEST(MacClipboard, ThePasteScriptIsFixed) {
  Tools tools;
  ASSERT_TRUE(runtime::block_on(tools.clipboard->paste()));
  // The whole argument list is compared, so the paste passes no text: it only presses the keys,
  // and what lands is whatever the clipboard holds.
  EXPECT_EQ(tools.osa_args(),
            (std::vector<std::string>{
                "-e", R"(tell application "System Events" to keystroke "v" using command down)"}));
}

TEST(ClipboardCommands, UseTheRegisteredClipboard) {
  DictationHost host;
  // Without the desktop host there is no clipboard on Linux: a clear text.
  auto none = host.app->invoke("vantrel_set_clipboard_text_command", {{"text", "x"}});
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(none.error_text().starts_with("Failed to copy transcript to clipboard")) << none.error_text();
  Tools tools;
  // From here the same command names reach the fake tools.
  dictation::install(host.handle(), tools.clipboard);
  auto set = host.app->invoke("vantrel_set_clipboard_text_command", {{"text", "from the command"}});
  ASSERT_TRUE(set.ok) << set.text;
  EXPECT_EQ(set.text, "null");
  EXPECT_EQ(read_file(tools.tmp / "pbcopy.in"), "from the command");
  EXPECT_TRUE(host.app->invoke("vantrel_try_paste_command", Json::object()).ok);
}

TEST(StopScreenRecording, EmitsTheRequestWithANullPayload) {
  DictationHost host;
  auto r = host.app->invoke("stop_screen_recording", Json::object());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text, "null");
  ASSERT_TRUE(test_support::eventually([&] {
    // The first event with this name decides, its payload compared as JSON text; the polling
    // around it allows for an event that comes after the command's answer.
    for (const auto& e : host.app->backend().events_for("main"))
      if (e.name == "stop-recording-request") return e.payload == "null";
    return false;
  }));
}

}  // namespace
}  // namespace vantrel::dictation_test
