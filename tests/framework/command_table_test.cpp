// The program's command table as the shell installs it.

#include <gtest/gtest.h>

#include <set>

#include "commands/command_table.hpp"
#include "commands/command_dispatch.hpp"
#include "headless/headless_app.hpp"

namespace vantrel {
namespace {

// Checks uniqueness on the raw rows first, so that a clash is reported by name, and then that the
// built table holds as many commands as there were rows.
TEST(CommandTable, BuildsFromEveryFeaturesRowsWithUniqueNames) {
  auto rows = all_command_rows();
  std::set<std::string> names;
  for (const auto& row : rows) EXPECT_TRUE(names.insert(row.name).second) << row.name;
  auto table = build_command_table();
  ASSERT_TRUE(table) << table.error().display();
  EXPECT_EQ((*table)->size(), rows.size());
}

// The failed answer shows that the handler was installed and that an unknown name still gets a
// reply.
TEST(CommandTable, InstalledAsTheHandlerItAnswersUnknownNames) {
  framework::Builder builder;
  ASSERT_TRUE(install_command_table(builder));
  test_support::HeadlessApp app(std::move(builder));
  auto r = app.invoke("no_such_command");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_text(), "Command no_such_command not found");
}

}  // namespace
}  // namespace vantrel
