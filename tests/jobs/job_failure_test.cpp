// The retry rules: user messages by error kind, the back-off, the metadata a retry writes, UTF-8
// safe truncation, and the retry sequence over a real database, also when the metadata write fails.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "job_system_support.hpp"
#include "jobs/job_failure.hpp"

namespace vantrel::jobs::testing {
namespace {

// Each error is run through two formatters. The first gives the bare sentence, the second the text
// that gets stored: the same sentence plus "(Error code: N)" when a status was read, "(Type:
// AppError)" for several other kinds, or no suffix at all, as for InternalError.
TEST(JobFailureTexts, UserMessagesByKind) {
  struct Case {
    AppError error;
    const char* sentence;
    const char* stored;
  };
  // The two 503 rows differ in what follows the number. With "503 Service Unavailable" the code is
  // recognised, but a message that ends right after 503 yields no code, so it falls back to the
  // general network sentence without a suffix. "Upstream TimeOut reached" shows that the timeout
  // match ignores case.
  const Case cases[] = {
      {AppError::ConfigError("x"), "Configuration error. Please check your settings.",
       "Configuration error. Please check your settings. (Type: AppError)"},
      {AppError::ValidationError("x"), "Invalid input data. Please check your request and try again.",
       "Invalid input data. Please check your request and try again. (Type: AppError)"},
      {AppError::NetworkError("x"), "Network connection issue. Please check your internet connection and try again.",
       "Network connection issue. Please check your internet connection and try again. (Type: AppError)"},
      {AppError::HttpError("request failed with status 503 Service Unavailable"),
       "Server is temporarily unavailable. Please try again later.",
       "Server is temporarily unavailable. Please try again later. (Error code: 503)"},
      {AppError::HttpError("request failed with status 503"), "Network request failed. Please try again.",
       "Network request failed. Please try again."},
      {AppError::HttpError("status 418 teapot"), "HTTP error (418). Please try again.",
       "HTTP error (418). Please try again. (Error code: 418)"},
      {AppError::HttpError("status 401 x"), "Authentication failed. Please check your credentials.",
       "Authentication failed. Please check your credentials. (Error code: 401)"},
      {AppError::JobError("Upstream TimeOut reached"), "Operation timed out. Please try again.",
       "Operation timed out. Please try again. (Type: AppError)"},
      // The dispatcher's own time-out does not say "timeout": its sentence is its display text.
      {AppError::JobError("Job j1 timed out after 3600 seconds"), "Job error: Job j1 timed out after 3600 seconds",
       "Job error: Job j1 timed out after 3600 seconds (Type: AppError)"},
      {AppError::InternalError("boom"), "Internal error: boom", "Internal error: boom"},
      {AppError::OpenRouterError("x"), "AI service temporarily unavailable. Please try again in a moment.",
       "AI service temporarily unavailable. Please try again in a moment. (Type: AppError)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_user_friendly_error(c.error), c.sentence) << c.error.debug();
    EXPECT_EQ(format_user_error(c.error), c.stored) << c.error.debug();
  }
  // A number too large for a status gives no code instead of a wrapped one; cut to 16 bits, 70000
  // would turn into 4464.
  EXPECT_EQ(extract_http_status_code("status 70000 x"), std::nullopt);
  EXPECT_EQ(extract_http_status_code("no code"), std::nullopt);
  EXPECT_EQ(extract_http_status_code("status x"), std::nullopt);
  EXPECT_FALSE(is_retryable(AppError::SerializationError("x")));
  EXPECT_TRUE(is_retryable(AppError::DatabaseError("x")));
}

TEST(JobFailureTexts, BackOffAndTruncation) {
  // The delay is 2 to the power of count + 1, capped at 60 seconds: count 2 gives 8, while count 5
  // would give 64 and is held at 60. Count 40 checks that the cap also holds where the plain
  // power, 2^41, no longer fits 32 bits.
  EXPECT_EQ(retry_delay_secs(0), 2u);
  EXPECT_EQ(retry_delay_secs(1), 4u);
  EXPECT_EQ(retry_delay_secs(2), 8u);
  EXPECT_EQ(retry_delay_secs(5), 60u);
  EXPECT_EQ(retry_delay_secs(40), 60u);

  const std::string fits(150, 'a');
  // The limit is inclusive: exactly 150 bytes pass unchanged. One byte more and the ellipsis is
  // paid for out of the limit, 147 + 3 = 150.
  EXPECT_EQ(truncate_error_for_display(fits, 150), fits);
  const std::string over(151, 'a');
  EXPECT_EQ(truncate_error_for_display(over, 150), std::string(147, 'a') + "...");
  // A two-byte character across the cut at byte 97 is left out whole, never split.
  const std::string accented = std::string(96, 'a') + "\xC3\xA9" + std::string(10, 'b');
  // A limit of 100 less 3 for the dots leaves 97 bytes. The accented letter occupies offsets 96
  // and 97, so a cut at 97 would keep half of it; the cut moves back to 96 and the result has 99
  // bytes.
  const std::string cut = truncate_error_for_display(accented, 100);
  EXPECT_EQ(cut, std::string(96, 'a') + "...");
  EXPECT_LE(cut.size(), 100u);
  const std::string euro = std::string(97, 'a') + "\xE2\x82\xAC" + "zz";  // the 3-byte sign starts at the cut
  // Here the cut already lies on a character boundary, so nothing more is given up and the result
  // uses the full 100 bytes.
  EXPECT_EQ(truncate_error_for_display(euro, 100), std::string(97, 'a') + "...");
}

TEST(JobFailureTexts, RetryMetadataKeepsOnlyTheTypedMembers) {
  const AppError error = AppError::NetworkError("down");
  // The input has taskData as null, so the rewrite must turn it into an object before it can hold
  // the retry members.
  auto rewritten = prepare_retry_metadata(
      std::string(R"({"jobPayloadForWorker":{"type":"TextImprovement","data":{"textToImprove":"t","originalTranscriptionJobId":null}},"taskData":null,"errorDetails":{"code":"x"}})"),
      1, error, "2024-05-01T12:00:00+00:00");
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error().display();
  auto doc = nlohmann::json::parse(*rewritten);
  EXPECT_FALSE(doc.contains("errorDetails"));
  EXPECT_EQ(doc["taskData"].size(), 2u);
  EXPECT_EQ(doc["taskData"]["retryCount"], 1);
  // errorType holds the debug form of the error and errorMessage its display form. Comparing
  // parsed JSON keeps the check independent of key order.
  EXPECT_EQ(doc["taskData"]["retryInfo"],
            nlohmann::json::parse(R"j({"retryCount":1,"errorType":"NetworkError(\"down\")","errorMessage":"Network error: down","lastRetryAt":"2024-05-01T12:00:00+00:00"})j"));

  auto missing = prepare_retry_metadata(std::nullopt, 1, error, "t");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Job error: Job metadata is missing");
  // "{}" is valid JSON but lacks the required members, so it takes the parse failure path and not
  // the one for missing metadata.
  auto unreadable = prepare_retry_metadata(std::string("{}"), 1, error, "t");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().message().starts_with("Failed to parse JobUIMetadata: ")) << unreadable.error().message();
}

// Drives the failure handler against a stored job and a queue whose clock the test moves by hand.
// A retry cycle is fail_once, then checks on the row, then queued_due, which takes the job out
// again so that the next failure starts with an empty queue.
class JobRetries : public JobSystemTest {
 protected:
  // An empty result means the job was re-queued, a string is the reason for its final failure. A
  // handler error would also come back as empty, which is why the expectation above the return is
  // needed to tell them apart.
  std::optional<std::string> fail_once(const std::string& id, AppError error) {
    auto outcome = run(handle_job_failure_or_retry(system, *shared_repo, id, std::move(error)));
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(std::nullopt);
  }
  // Moves the clock and removes the job from the queue, so call it once per retry and read the
  // clock beforehand. An empty queue or a different job at the front gives nullopt.
  std::optional<std::int64_t> queued_due(const std::string& id) {
    *clock_ms += 3'600'000;  // far enough for any back-off
    auto next = run(system->queue->dequeue());
    if (!next || next->id != id) return std::nullopt;
    return next->process_after;
  }
  // Returns -1 when taskData has no retryCount. taskData itself must be an object, since value()
  // throws on other JSON types.
  std::int64_t retry_count_stored(const std::string& id) {
    auto doc = nlohmann::json::parse(column(id, "metadata"));
    return doc["taskData"].value("retryCount", -1);
  }
};

TEST_F(JobRetries, ThreeRetriesAfter2And4And8SecondsThenAFinalFailure) {
  insert_job("j1", "running", kTextMetadata);
  const std::int64_t delays[] = {2000, 4000, 8000};
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The time is saved before the failure because queued_due advances the clock by an hour. The
    // due time can then be checked exactly: first retry before + 2000 ms, then 4000 and 8000 from
    // each new start.
    const std::int64_t before = clock_ms->load();
    EXPECT_EQ(fail_once("j1", AppError::NetworkError("down")), std::nullopt);
    EXPECT_EQ(column("j1", "status"), "queued");
    EXPECT_EQ(retry_count_stored("j1"), attempt + 1);
    EXPECT_EQ(queued_due("j1"), before + delays[attempt]);
  }
  // The stored count is now 3, which equals the maximum, so the fourth failure is final and leaves
  // nothing in the queue.
  auto reason = fail_once("j1", AppError::NetworkError("down"));
  EXPECT_EQ(reason, "Failed after 3/3 retries [NetworkError(\"down\")]: Network connection issue. Please check your "
                    "internet connection and try again.");
  EXPECT_EQ(column("j1", "status"), "failed");
  EXPECT_EQ(column("j1", "error_message"),
            "Network connection issue. Please check your internet connection and try again. (Type: AppError)");
  EXPECT_EQ(column("j1", "end_time"), "NULL");
  EXPECT_FALSE(run(system->queue->dequeue()).has_value());
  auto last = new_events();
  ASSERT_FALSE(last.empty());
  EXPECT_NE(last.back().find(R"("status":"failed")"), std::string::npos) << last.back();
}

TEST_F(JobRetries, NonRetryableKindsAndAnExhaustedStoredCountFailAtOnce) {
  insert_job("cfg", "running", kTextMetadata);
  EXPECT_EQ(fail_once("cfg", AppError::ConfigError("bad")),
            "Non-retryable error [ConfigError(\"bad\")]: Configuration error. Please check your settings.");
  EXPECT_EQ(column("cfg", "status"), "failed");

  // A stored count already above the maximum must end the job too, so the limit has to be a
  // "reached or passed" test; an equality test with 3 would let 5 go on retrying.
  insert_job("five", "running",
             R"({"jobPayloadForWorker":{"type":"TextImprovement","data":{"textToImprove":"t","originalTranscriptionJobId":null}},"taskData":{"retryCount":5}})");
  auto reason = fail_once("five", AppError::NetworkError("down"));
  ASSERT_TRUE(reason.has_value());
  EXPECT_TRUE(reason->starts_with("Failed after 5/3 retries")) << *reason;

  // An id without a row is reported as a failure reason, not as an error of the handler.
  EXPECT_EQ(fail_once("ghost", AppError::NetworkError("x")), "Job not found in database");
}

TEST_F(JobRetries, AFailingMetadataWriteStillCountsTheAttemptInMemory) {
  insert_job("j1", "running", kTextMetadata);
  // The trigger rejects updates that set metadata while the status becomes 'queued'. The insert
  // and the final write of 'failed' are not affected, so the test can still see the job end.
  sql("CREATE TRIGGER refuse_requeue BEFORE UPDATE OF metadata ON background_jobs WHEN NEW.status = 'queued' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // No retry count reaches the row in this loop, so the stored metadata looks like a first attempt
  // each time. The limit holds because the attempts are also counted in memory; without that the
  // job would be retried without end.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(fail_once("j1", AppError::NetworkError("down")), std::nullopt) << attempt;
    EXPECT_EQ(column("j1", "status"), "running");  // the write failed; the job is re-queued all the same
    EXPECT_TRUE(queued_due("j1").has_value());
  }
  auto reason = fail_once("j1", AppError::NetworkError("down"));
  ASSERT_TRUE(reason.has_value());
  EXPECT_TRUE(reason->starts_with("Failed after 3/3 retries")) << *reason;
  EXPECT_EQ(column("j1", "status"), "failed");
}

TEST_F(JobRetries, UnpreparableMetadataAndAClosedQueue) {
  insert_job("nometa", "running", std::nullopt);
  // The returned reason names the metadata problem, while the row's error_message keeps the
  // original network failure, which is what the user needs to see.
  EXPECT_EQ(fail_once("nometa", AppError::NetworkError("down")),
            "Failed to prepare retry metadata: Job error: Job metadata is missing");
  EXPECT_EQ(column("nometa", "status"), "failed");
  EXPECT_EQ(column("nometa", "error_message"),
            "Network connection issue. Please check your internet connection and try again. (Type: AppError)");

  insert_job("j2", "running", kTextMetadata);
  run(system->queue->shutdown());
  EXPECT_EQ(fail_once("j2", AppError::NetworkError("down")),
            "Failed to schedule retry: Job error: Failed to send job to queue");
  // The row is updated before the job is sent to the queue, so when the send fails it already
  // reads 'queued'.
  EXPECT_EQ(column("j2", "status"), "queued");
}

}  // namespace
}  // namespace vantrel::jobs::testing
