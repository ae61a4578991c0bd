#pragma once
// SerializableError: the form in which a command's AppError reaches the page, and the error log
// that every such conversion feeds.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"
#include "runtime/task.hpp"

namespace vantrel::error {

struct SerializableError {
  std::string code;                    // the kind's code, "DATABASE_ERROR"
  std::string message;                 // the display text, "Database error: ..."
  std::optional<std::string> details;  // always empty from `from`; written as null
  // The request failure the error stands for (AppError::cause), written after the three keys as
  // "cause": {"kind": "http_status", "status": 503} or {"kind": "tls"}; absent otherwise.
  std::optional<RequestCause> cause;

  // Builds the wire form of `error` and starts, detached on the shared runtime, the task that
  // writes one row for it to the error log. Never blocks, never fails.
  static SerializableError from(const AppError& error);

  // {"code":...,"message":...,"details":null}, keys in this order, all three always present;
  // then "cause" when the error has one.
  nlohmann::ordered_json to_json() const;
  std::string to_json_string() const;

  friend bool operator==(const SerializableError&, const SerializableError&) = default;
};

// The JSON text of a failed command's reply: SerializableError::from(error).to_json_string().
// Starts one logging task, like `from`.
std::string error_reply_json(const AppError& error);

// One row of the error log as the logging task hands it over.
struct ErrorLogRow {
  std::string level;                 // "ERROR"
  std::string error_type;            // the code
  std::string message;               // the display text
  std::string context;               // "Backend"
  std::optional<std::string> stack;  // none
  std::string metadata;              // {"source":"native_backend","threadId":"ThreadId(N)","timestamp":"...+00:00"}
  std::string app_version;           // the build's version
  std::string platform;              // the build's platform name
};

// The sink of the logging tasks: the database start-up registers one that inserts the row
// (ErrorLogRepository::insert_error). It runs on a runtime worker; a thrown exception is dropped
// silently, and so should a returned failure be. A running task keeps the writer it started
// with alive until it ends, so a coroutine lambda may hold its state in its captures.
using ErrorLogWriter = std::function<runtime::Task<void>(ErrorLogRow)>;

// Replaces the sink; an empty function removes it. Tasks that start later use the new one;
// while none is set, a logging task ends without a row and without a log line.
void set_error_log_writer(ErrorLogWriter writer);

// The platform name the rows carry: "macos" on macOS, "linux" on Linux.
std::string_view error_log_platform() noexcept;

namespace testing {
// Waits until every logging task started so far has ended. False on time-out.
bool wait_for_error_log_tasks(std::chrono::milliseconds timeout);
}  // namespace testing

}  // namespace vantrel::error

namespace vantrel {
using error::SerializableError;
}  // namespace vantrel
