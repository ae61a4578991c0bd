#include "error/serializable_error.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/rfc3339.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::error {
namespace {

constexpr std::string_view kPlatform =
#if defined(__APPLE__)
    "macos";
#elif defined(__linux__)
    "linux";
#elif defined(_WIN32)
    "windows";
#else
    "unknown";
#endif

std::mutex g_writer_mutex;
std::shared_ptr<const ErrorLogWriter> g_writer;

std::shared_ptr<const ErrorLogWriter> current_writer() {
  std::lock_guard lock(g_writer_mutex);
  return g_writer;
}

// Logging tasks started and not yet ended, for the test hook.
std::mutex g_pending_mutex;
std::condition_variable g_pending_cv;
std::size_t g_pending = 0;

void pending_add() {
  std::lock_guard lock(g_pending_mutex);
  ++g_pending;
}
void pending_done() {
  {
    std::lock_guard lock(g_pending_mutex);
    --g_pending;
  }
  g_pending_cv.notify_all();
}

// Held by the logging task's frame: counts the task as ended when the frame goes, also when the
// runtime drops a task that never ran.
class PendingTicket {
 public:
  PendingTicket() { pending_add(); }
  PendingTicket(PendingTicket&& other) noexcept : live_(std::exchange(other.live_, false)) {}
  PendingTicket& operator=(PendingTicket&&) = delete;
  ~PendingTicket() {
    if (live_) pending_done();
  }

 private:
  bool live_ = true;
};

// A small positive number per thread, handed out in the order threads first ask for it.
std::uint64_t thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local std::uint64_t mine = next.fetch_add(1);
  return mine;
}

std::string metadata_text() {
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  meta["source"] = "native_backend";
  meta["threadId"] = "ThreadId(" + std::to_string(thread_number()) + ")";
  meta["timestamp"] = runtime::rfc3339::now_utc();
  return meta.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

runtime::Task<void> write_error_log(PendingTicket /*ticket*/, std::string code, std::string message) {
  auto writer = current_writer();
  if (!writer || !*writer) co_return;
  ErrorLogRow row{
      .level = "ERROR",
      .error_type = std::move(code),
      .message = std::move(message),
      .context = "Backend",
      .stack = std::nullopt,
      .metadata = metadata_text(),
      .app_version = VANTREL_VERSION,
      .platform = std::string(kPlatform),
  };
  try {
    co_await (*writer)(std::move(row));
  } catch (...) {
    // A failed insert is dropped: it is never reported, so it cannot start another log task.
  }
}

}  // namespace

SerializableError SerializableError::from(const AppError& error) {
  SerializableError out{std::string(error.code()), error.display(), std::nullopt, error.cause()};
  try {
    auto ticket = std::make_shared<PendingTicket>();
    runtime::spawn(
        [ticket, code = out.code, message = out.message]() mutable {
          return write_error_log(std::move(*ticket), std::move(code), std::move(message));
        },
        "error_log");
  } catch (...) {
    // Starting the log task must never turn the reply into a failure.
  }
  return out;
}

nlohmann::ordered_json SerializableError::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = code;
  j["message"] = message;
  j["details"] = details ? nlohmann::ordered_json(*details) : nlohmann::ordered_json(nullptr);
  if (cause) {
    nlohmann::ordered_json c = nlohmann::ordered_json::object();
    c["kind"] = request_failure_name(cause->kind);
    if (cause->kind == RequestFailure::HttpStatus) c["status"] = cause->status;
    j["cause"] = std::move(c);
  }
  return j;
}

std::string SerializableError::to_json_string() const {
  return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string error_reply_json(const AppError& error) { return SerializableError::from(error).to_json_string(); }

void set_error_log_writer(ErrorLogWriter writer) {
  auto next = writer ? std::make_shared<const ErrorLogWriter>(std::move(writer)) : nullptr;
  std::lock_guard lock(g_writer_mutex);
  g_writer = std::move(next);
}

std::string_view error_log_platform() noexcept { return kPlatform; }

namespace testing {
bool wait_for_error_log_tasks(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_pending_mutex);
  return g_pending_cv.wait_for(lock, timeout, [] { return g_pending == 0; });
}
}  // namespace testing

}  // namespace vantrel::error
