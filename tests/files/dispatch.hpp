/*
 * The host merges four feature row lists into one command table, gives the table's handler to a
 * builder and starts a headless application from it. Tests then send a command by name and get
 * back a small answer value holding the success flag and the JSON result. Everything the commands
 * need must be put on the builder by the setup callback, because the builder is moved into the
 * application during construction.
 */
#pragma once
// Runs the file, settings, path and log rows in a headless application and invokes them the way
// the page does.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_dispatch.hpp"
#include "commands/file_rows.hpp"
#include "commands/log_rows.hpp"
#include "commands/path_rows.hpp"
#include "commands/settings_rows.hpp"
#include "headless/headless_app.hpp"

namespace vantrel::test {

struct Answer {
  bool answered = false;  // false: no answer within the wait
  bool ok = false;
  nlohmann::ordered_json value;
};

class FileCommandHost {
 public:
  // `setup` registers state objects before the application starts.
  explicit FileCommandHost(const std::function<void(framework::Builder&)>& setup = {}) {
    std::vector<commands::CommandRow> rows;
    for (auto feature : {commands::file_command_rows, commands::settings_command_rows, commands::path_command_rows,
                         commands::log_command_rows})
      for (auto& r : feature()) rows.push_back(std::move(r));
    auto table = commands::CommandTable::build(std::move(rows));
    EXPECT_TRUE(table) << table.error().display();
    framework::Builder builder;
    if (setup) setup(builder);
    builder.invoke_handler((*table)->handler());
    size_ = (*table)->size();
    app_ = std::make_unique<test_support::HeadlessApp>(std::move(builder));
    EXPECT_TRUE(app_->ready());
  }

  Answer invoke(const std::string& name, nlohmann::json args = nlohmann::json::object(), framework::Headers headers = {},
                std::optional<std::vector<std::uint8_t>> raw = std::nullopt) {
    // Raw bytes, when given, take the place of the JSON arguments, and args is then not sent.
    auto r = raw ? app_->invoke_raw(name, std::move(*raw), std::move(headers))
                 : app_->invoke(name, std::move(args), "main", std::move(headers));
    // A missing answer fails the test but still returns, so the caller can clean up.
    EXPECT_TRUE(r.answered) << name;
    return Answer{r.answered, r.ok, r.value};
  }
  std::size_t size() const noexcept { return size_; }
  framework::AppHandle handle() const { return app_->handle(); }

 private:
  std::unique_ptr<test_support::HeadlessApp> app_;
  std::size_t size_ = 0;
};

}  // namespace vantrel::test
