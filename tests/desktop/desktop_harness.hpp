#pragma once
// Runs an application on the GTK backend on the test's main thread (GTK wants it there) while a
// driver thread talks to the pages: it evaluates scripts in them, and the test page reports back
// through the application command "report_command".

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/builder.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "headless/hang_guard.hpp"

namespace vantrel::desktop_test {

using namespace std::chrono_literals;

class Reports {
 public:
  void add(const std::string& name, nlohmann::json value);
  // The first report of that name, waiting for it up to `timeout`: a page's report comes when
  // WebKit's processes have started and loaded it, which on a busy machine takes what it takes.
  std::optional<nlohmann::json> wait(const std::string& name, std::chrono::milliseconds timeout = test_support::kHangGuard);
  // The report of that name that came `nth` after the first (0: the first), waiting for it.
  std::optional<nlohmann::json> wait_nth(const std::string& name, std::size_t nth,
                                         std::chrono::milliseconds timeout = test_support::kHangGuard);
  bool has(const std::string& name);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<nlohmann::json>> reports_;
};

// The answers of `hold_command` calls, kept until the test gives them.
struct HeldAnswers {
  std::mutex mutex;
  std::vector<framework::Reply> replies;
  // Answers the `index`th call (in the order they came) with `value`; false if it has not come.
  bool answer(std::size_t index, const framework::ReplyValue& value);
};

struct Harness {
  std::shared_ptr<framework::gtk::GtkBackend> backend;
  framework::Builder builder;
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  std::shared_ptr<HeldAnswers> held = std::make_shared<HeldAnswers>();
  std::filesystem::path temp;  // a folder of this test, removed at the end

  // Test pages from tests/desktop/pages; the asset scope is `scope_folder/**`.
  explicit Harness(std::filesystem::path scope_folder = {});
  ~Harness();

  // Runs until the driver returns (then exits with 0) or the application exits; returns the
  // run's result.
  Result<int> run(std::function<void(Harness&)> driver, std::vector<framework::WindowSpec> windows = {});

  void eval(const std::string& label, const std::string& script) { backend->evaluate_script(label, script); }
};

// The policy source of the SHA-256 of a file's bytes.
std::string sha256_source(const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace vantrel::desktop_test
