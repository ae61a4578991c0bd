/*
 * Checks how an application error turns into the code, message and details of a reply, and how
 * that same conversion hands a row to an error log on the side. The log writer is set through a
 * free function and outlives a single call, so the logging tests install a writer, convert errors,
 * wait for the pending log tasks and only then look at what was recorded. The fixture waits once
 * more after each test and removes the writer, so that one test's logging does not reach into the
 * next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/serializable_error.hpp"
#include "runtime/json.hpp"
#include "runtime/rfc3339.hpp"
#include "runtime/runtime.hpp"

namespace vantrel::error {
namespace {

using namespace std::chrono_literals;

// Records every row handed to the error log.
class RecordingSink {
 public:
  // The closure holds a bare pointer to this sink, so the sink must outlive every task started
  // from the writer. The tests wait for the log tasks before the sink leaves scope. Captures live
  // in the closure object and not in the coroutine frame, so the closure has to stay alive while
  // the task runs too.
  ErrorLogWriter writer() {
    return [this](ErrorLogRow row) -> runtime::Task<void> {
      std::lock_guard lock(mutex_);
      rows_.push_back(std::move(row));
      co_return;
    };
  }
  // Hands out a copy made under the lock, so a test can walk the rows without holding the mutex.
  std::vector<ErrorLogRow> rows() {
    std::lock_guard lock(mutex_);
    return rows_;
  }

 private:
  std::mutex mutex_;
  std::vector<ErrorLogRow> rows_;
};

class ErrorLogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The wait comes first, so tasks started by the test have ended before the empty writer
    // switches logging off.
    ASSERT_TRUE(testing::wait_for_error_log_tasks(5s));
    set_error_log_writer({});
  }
};

TEST_F(ErrorLogTest, WireFormHasCodeDisplayTextAndNullDetails) {
  // The empty second argument is what puts "No models available" into the message below.
  AppError e = missing_model_config_error("video_analysis", {});
  SerializableError s = SerializableError::from(e);
  EXPECT_EQ(s.code, "CONFIGURATION_ERROR");
  EXPECT_EQ(s.message, e.display());
  EXPECT_FALSE(s.details.has_value());
  EXPECT_EQ(s.to_json_string(),
            "{\"code\":\"CONFIGURATION_ERROR\",\"message\":\"Configuration validation error: Missing Model "
            "Configuration for task 'video_analysis'.\\nThis task requires a valid model to be configured.\\n"
            "Available models: No models available\\nSuggestion: Configure a model for this task in the server "
            "settings.\"," "\"details\":null}");
  // An empty message still gets its prefix, so the text ends in a colon and a space.
  EXPECT_EQ(error_reply_json(AppError::NotFoundError("")),
            "{\"code\":\"NOT_FOUND_ERROR\",\"message\":\"Not found: \",\"details\":null}");
}

TEST_F(ErrorLogTest, ARequestFailureCarriesItsCauseAfterTheThreeKeys) {
  // The prefix comes from the error type and is put before the given text even when both look
  // alike: "Server error: " becomes "Server proxy error: Server error: ". An HTTP cause adds its
  // status number, while the network causes write a kind alone.
  struct Case {
    AppError error;
    const char* json;
  } cases[] = {
      {AppError::ServerProxyError("Server error: ").with_cause(RequestCause::http_status(503)),
       R"({"code":"SERVER_PROXY_ERROR","message":"Server proxy error: Server error: ","details":null,)"
       R"("cause":{"kind":"http_status","status":503}})"},
      {AppError::HttpError("Request failed: x").with_cause(RequestCause::network(RequestFailure::Tls)),
       R"({"code":"HTTP_ERROR","message":"HTTP client error: Request failed: x","details":null,"cause":{"kind":"tls"}})"},
      {AppError::NetworkError("t").with_cause(RequestCause::network(RequestFailure::Timeout)),
       R"({"code":"NETWORK_ERROR","message":"Network error: t","details":null,"cause":{"kind":"timeout"}})"},
      {AppError::HttpError("c").with_cause(RequestCause::network(RequestFailure::Connect)),
       R"({"code":"HTTP_ERROR","message":"HTTP client error: c","details":null,"cause":{"kind":"connect"}})"},
      {AppError::HttpError("r").with_cause(RequestCause::network(RequestFailure::Transport)),
       R"({"code":"HTTP_ERROR","message":"HTTP client error: r","details":null,"cause":{"kind":"transport"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_reply_json(c.error), c.json);
  // The cause is where an error came from, not what it is: equality ignores it.
  EXPECT_EQ(cases[0].error, AppError::ServerProxyError("Server error: "));
  // A cause already set stays.
  AppError kept = AppError::AuthError("a").with_cause(RequestCause::http_status(401));
  // The error already carries status 401, so the Tls cause offered here is ignored. The call takes
  // the error as an rvalue, so it must not be used afterwards.
  EXPECT_EQ(std::move(kept).with_cause_if_none(RequestCause::network(RequestFailure::Tls)).cause(),
            RequestCause::http_status(401));
}

TEST_F(ErrorLogTest, WithoutWriterNoRowIsWrittenAndTheReplyIsUnchanged) {
  set_error_log_writer({});
  SerializableError s = SerializableError::from(AppError::DatabaseError("locked"));
  EXPECT_EQ(s, (SerializableError{"DATABASE_ERROR", "Database error: locked", std::nullopt}));
  // Lets anything the conversion might have started run out before a sink exists; otherwise a late
  // task could blur the check below.
  ASSERT_TRUE(testing::wait_for_error_log_tasks(5s));

  // A writer registered afterwards does not receive the earlier error.
  RecordingSink sink;
  set_error_log_writer(sink.writer());
  ASSERT_TRUE(testing::wait_for_error_log_tasks(5s));
  EXPECT_TRUE(sink.rows().empty());
}

TEST_F(ErrorLogTest, EveryConversionWritesExactlyOneRow) {
  RecordingSink sink;
  set_error_log_writer(sink.writer());
  AppError e = config_error_with_context("Task Model Empty", "no model", "Set one");
  // The two clock readings bracket both conversions and their log tasks, which bounds the
  // timestamp in each row.
  auto before = std::chrono::system_clock::now();
  (void)SerializableError::from(e);
  (void)SerializableError::from(e);
  ASSERT_TRUE(testing::wait_for_error_log_tasks(5s));
  auto after = std::chrono::system_clock::now();

  auto rows = sink.rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.level, "ERROR");
    EXPECT_EQ(row.error_type, "CONFIGURATION_ERROR");
    EXPECT_EQ(row.message, e.display());
    EXPECT_EQ(row.context, "Backend");
    EXPECT_FALSE(row.stack.has_value());
    EXPECT_EQ(row.app_version, VANTREL_VERSION);
    EXPECT_EQ(row.platform, error_log_platform());

    // Compact, three text members in this order.
    auto meta = runtime::json::parse_ordered_strict(row.metadata);
    ASSERT_TRUE(meta.has_value()) << row.metadata;
    // Writing the parsed document back must give the same bytes, which shows that the stored text
    // has no extra blanks.
    EXPECT_EQ(meta->dump(), row.metadata);
    ASSERT_EQ(meta->size(), 3u);
    auto it = meta->begin();
    EXPECT_EQ(it.key(), "source");
    EXPECT_EQ(it.value(), "native_backend");
    ++it;
    EXPECT_EQ(it.key(), "threadId");
    // The number may not start with zero, so ThreadId(1) matches and ThreadId(0) does not.
    EXPECT_TRUE(std::regex_match(it.value().get<std::string>(), std::regex(R"(ThreadId\([1-9][0-9]*\))")))
        << it.value();
    ++it;
    EXPECT_EQ(it.key(), "timestamp");
    std::string ts = it.value().get<std::string>();
    EXPECT_TRUE(ts.ends_with("+00:00")) << ts;
    auto parsed = runtime::rfc3339::parse(ts);
    ASSERT_TRUE(parsed.has_value()) << ts;
    // The lower bound is cut to the whole second so that a timestamp without a fraction passes:
    // with a start at 12:00:05.7, a row stamped 12:00:05 is accepted.
    EXPECT_GE(*parsed, std::chrono::floor<std::chrono::seconds>(before));
    EXPECT_LE(*parsed, after);
  }
}

TEST_F(ErrorLogTest, AFailingWriterIsDroppedAndTheReplyGoesOutAtOnce) {
  std::atomic<int> calls{0};
  set_error_log_writer([&calls](ErrorLogRow) -> runtime::Task<void> {
    ++calls;
    // Keeps the task pending long enough for the zero-length wait below to find it unfinished.
    co_await runtime::sleep_for(100ms);
    throw std::runtime_error("database is locked");
  });
  SerializableError s = SerializableError::from(AppError::SqlError("x"));
  EXPECT_EQ(s.code, "SQL_ERROR");
  // The conversion returned while the insert is still pending.
  EXPECT_FALSE(testing::wait_for_error_log_tasks(0ms));
  ASSERT_TRUE(testing::wait_for_error_log_tasks(5s));
  EXPECT_EQ(calls.load(), 1);  // no retry, and the failure started no further logging task
}

}  // namespace
}  // namespace vantrel::error
