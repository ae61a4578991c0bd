// The dialogs plug-in in the real program, called through the page's bridge as the page calls
// it: a GTK message dialog opens on the program's display, the user answers it with the keyboard
// (xdotool), and the page receives the answer: whether the user said Yes / OK, or null for a
// message.

#include <future>
#include <string>

#include "desktop_tools.hpp"
#include "program_fixture.hpp"

namespace vantrel::e2e {
namespace {

TEST_F(ProgramTest, TheDialogsPlugInAnswersThePageWithTheUsersChoice) {
  ASSERT_NO_FATAL_FAILURE(launch());
  const fs::path scratch = temp->path();
  struct Case {
    const char* command;
    const char* title;
    const char* key;  // what the user presses in the dialog
    Json answer;
  } cases[] = {
      {"ask", "Vantrel e2e ask yes", "alt+y", true},
      {"ask", "Vantrel e2e ask no", "alt+n", false},
      {"confirm", "Vantrel e2e confirm ok", "alt+o", true},
      {"confirm", "Vantrel e2e confirm cancel", "Escape", false},
      {"message", "Vantrel e2e message", "Escape", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The call waits for the user; it runs beside the test, which answers the dialog.
    auto call = std::async(std::launch::async, [&] {
      return invoke(std::string("plugin:dialog|") + c.command,
                    {{"title", c.title}, {"message", "A question from the end-to-end run"}, {"kind", "info"}}, kHangGuard);
    });
    const bool focused = run_tool({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name",
                                   std::string("^") + c.title + "$", "windowfocus", "--sync"},
                                  scratch / "xdotool.log", kHangGuard) == 0;
    EXPECT_TRUE(focused) << "no dialog \"" << c.title << "\" on the display: "
                         << test_support::read_file(scratch / "xdotool.log");
    if (focused) {
      EXPECT_TRUE(xdotool({"key", "--clearmodifiers", c.key}, scratch));
    }
    auto reply = call.get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->ok) << reply->describe();
    EXPECT_EQ(reply->value, c.answer) << reply->describe();
  }
}

}  // namespace
}  // namespace vantrel::e2e
