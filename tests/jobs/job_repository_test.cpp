// The background job repository on a real database file, with the events the headless host
// records.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include "job_test_support.hpp"
#include "headless/process_guards.hpp"
#include "jobs/job_sql.hpp"

namespace vantrel::jobs::testing {
namespace {

using models::JobStatus;

// These tests drive the repository against a real SQLite file and check each write twice: column()
// reads the stored value back as text, and new_events() returns the events sent since it was last
// called. Seeding goes past the repository through insert_job() or plain SQL, so rows can hold
// values the repository itself would not write. With the clock fixed, timestamps can be compared
// exactly. The last part covers retries on a locked database, first with a scripted failure and
// then with a second connection that really holds the lock.
constexpr std::int64_t kNow = 1'717'243'845'120;  // the fixed wall clock of these tests
const std::string kTextPayload = R"({"type":"TextImprovement","data":{"textToImprove":"t"}})";

// The override goes in after the base has set up its database and is cleared afterwards, so that
// the fixed time does not leak into tests that need a moving clock.
class Repository : public JobDatabase {
 protected:
  void SetUp() override {
    JobDatabase::SetUp();
    runtime::set_system_now_override(std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow)));
  }
  void TearDown() override { runtime::set_system_now_override(std::nullopt); }
};

TEST_F(Repository, StatusWritesStoreMillisecondsAndAnnounceTheChange) {
  insert_job("j1", "queued", std::nullopt);
  ASSERT_TRUE(run(repo->update_job_status("j1", JobStatus::Preparing, "Finding available processor...")));
  // The sub-status message shares the error_message column, even for a job that has not failed.
  EXPECT_EQ(column("j1", "error_message"), "Finding available processor...");
  ASSERT_TRUE(run(repo->mark_job_running("j1")));
  EXPECT_EQ(column("j1", "status"), "running");
  EXPECT_EQ(column("j1", "start_time"), std::to_string(kNow));
  EXPECT_EQ(column("j1", "updated_at"), std::to_string(kNow));
  // Marking the job running clears the message left by the preparing step.
  EXPECT_EQ(column("j1", "error_message"), "NULL");
  ASSERT_TRUE(run(repo->update_job_status_with_metadata("j1", JobStatus::Queued, "Retry 1", R"({"a":1})")));
  EXPECT_EQ(column("j1", "metadata"), R"({"a":1})");
  // Events come in write order, and each carries only what its own write set: the queued event has
  // a null startTime although the job was marked running before.
  EXPECT_EQ(new_events(), (std::vector<std::string>{
                              R"(job:status-changed {"jobId":"j1","sessionId":"s1","status":"preparing","startTime":null,"endTime":null,"subStatusMessage":"Finding available processor..."})",
                              R"(job:status-changed {"jobId":"j1","sessionId":"s1","status":"running","startTime":1717243845120,"endTime":null,"subStatusMessage":null})",
                              R"(job:status-changed {"jobId":"j1","sessionId":"s1","status":"queued","startTime":null,"endTime":null,"subStatusMessage":"Retry 1"})",
                          }));
  // Metadata that is not JSON is refused before anything is written.
  auto bad = run(repo->update_job_status_with_metadata("j1", JobStatus::Failed, std::nullopt, "{not json"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::ValidationError);
  // The status and the metadata belong to one write, so bad metadata must not let the new status
  // through.
  EXPECT_EQ(column("j1", "status"), "queued");
  EXPECT_TRUE(new_events().empty());
}

TEST_F(Repository, CompletionWithAndWithoutCost) {
  insert_job("j1", "running", R"({"taskData":{"actualCost":0.5}})");
  insert_job("j2", "running", std::nullopt);
  JobCompletion c;
  c.response = "answer";
  c.tokens_sent = 10;
  c.tokens_received = 20;
  c.actual_cost = 0.25;
  c.cache_write_tokens = 5'000'000'000;  // cut to 32 bits in the event
  c.cache_read_tokens = 7;
  c.model_used = "m";
  ASSERT_TRUE(run(repo->mark_job_completed("j1", c)));
  EXPECT_EQ(column("j1", "status"), "completed");
  EXPECT_EQ(column("j1", "is_finalized"), "1");
  EXPECT_EQ(column("j1", "actual_cost"), "0.25");
  // The column keeps the full 64-bit count. The event below carries the low 32 bits: 5'000'000'000
  // - 4'294'967'296 = 705'032'704.
  EXPECT_EQ(column("j1", "cache_write_tokens"), "5000000000");
  EXPECT_EQ(column("j1", "end_time"), std::to_string(kNow));
  EXPECT_EQ(new_events(), (std::vector<std::string>{
                              R"(job:status-changed {"jobId":"j1","sessionId":"s1","status":"completed","startTime":null,"endTime":1717243845120,"subStatusMessage":null})",
                              R"(job:finalized {"jobId":"j1","sessionId":"s1","status":"completed","response":"answer","actualCost":0.25,"tokensSent":10,"tokensReceived":20,"cacheReadTokens":7,"cacheWriteTokens":705032704})",
                          }));

  // An unknown cost stays unknown: nothing finalized, no cost stored, no "job:finalized"; a
  // cost that is not a number counts as unknown.
  JobCompletion unknown;
  unknown.response = "r";
  unknown.actual_cost = std::nan("");
  ASSERT_TRUE(run(repo->mark_job_completed("j2", unknown)));
  EXPECT_EQ(column("j2", "actual_cost"), "NULL");
  // The job is completed but not finalized, and the status change is its only event.
  EXPECT_EQ(column("j2", "is_finalized"), "0");
  EXPECT_EQ(new_events(), (std::vector<std::string>{
                              R"(job:status-changed {"jobId":"j2","sessionId":"s1","status":"completed","startTime":null,"endTime":1717243845120,"subStatusMessage":null})",
                          }));
}

// Unlike completion, which accepts a missing row silently, failing a job needs the row to exist
// and reports NotFound without it.
TEST_F(Repository, FailureReadsTheJobFirstAndSendsNullCacheCounts) {
  insert_job("j1", "running", std::nullopt);
  auto missing = run(repo->mark_job_failed("nope", JobFailure{"boom"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not found: Job nope not found");

  JobFailure f{"boom"};
  f.actual_cost = 0.1;
  f.tokens_sent = 3;
  f.metadata = "not json";  // left out: the stored metadata stays
  // Unusable metadata does not refuse the write here as it does in
  // update_job_status_with_metadata: the failure itself is still recorded.
  ASSERT_TRUE(run(repo->mark_job_failed("j1", f)));
  EXPECT_EQ(column("j1", "status"), "failed");
  EXPECT_EQ(column("j1", "error_message"), "boom");
  EXPECT_EQ(column("j1", "metadata"), "NULL");
  // The row stays unfinalized although the known cost makes a job:finalized event go out. Counts
  // that were not given are sent as null, not as 0.
  EXPECT_EQ(column("j1", "is_finalized"), "0");
  EXPECT_EQ(new_events(), (std::vector<std::string>{
                              R"(job:status-changed {"jobId":"j1","sessionId":"s1","status":"failed","startTime":null,"endTime":1717243845120,"subStatusMessage":"boom"})",
                              R"(job:finalized {"jobId":"j1","sessionId":"s1","status":"failed","response":null,"actualCost":0.1,"tokensSent":3,"tokensReceived":null,"cacheReadTokens":null,"cacheWriteTokens":null})",
                          }));
}

// A canceled row is final for the later writes of the same run. Both late writes report success,
// so the worker sees no error, but they change no column and send no event.
TEST_F(Repository, ACancelDuringARunIsNotOverwrittenByTheFinalWrite) {
  insert_job("j1", "queued", std::nullopt);
  ASSERT_TRUE(run(repo->mark_job_running("j1")));
  ASSERT_TRUE(run(repo->mark_job_canceled("j1", "Canceled by user")));
  // Drops the events of the running and canceled writes, so that the last check sees only what the
  // late writes sent.
  new_events();
  JobCompletion c;
  c.response = "late answer";
  c.actual_cost = 1.0;
  ASSERT_TRUE(run(repo->mark_job_completed("j1", c)));
  JobFailure f{"late failure"};
  f.actual_cost = 1.0;
  ASSERT_TRUE(run(repo->mark_job_failed("j1", f)));
  EXPECT_EQ(column("j1", "status"), "canceled");
  EXPECT_EQ(column("j1", "error_message"), "Canceled by user");
  EXPECT_EQ(column("j1", "response"), "NULL");
  EXPECT_EQ(column("j1", "actual_cost"), "NULL");
  EXPECT_TRUE(new_events().empty());
}

// Plain updates treat a missing row as success with nothing changed. The two metadata writers
// below have to read the document before merging into it, so they report NotFound instead.
TEST_F(Repository, WritesToMissingRowsChangeNothingAndSendNothing) {
  EXPECT_TRUE(run(repo->update_job_status("nope", JobStatus::Running, std::nullopt)));
  EXPECT_TRUE(run(repo->mark_job_running("nope")));
  EXPECT_TRUE(run(repo->mark_job_completed("nope", JobCompletion{"r"})));
  EXPECT_TRUE(run(repo->mark_job_canceled("nope", "why")));
  EXPECT_TRUE(run(repo->update_system_prompt_template("nope", "t")));
  auto meta = run(repo->update_job_request_id("nope", "req"));
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().display(), "Not found: Job nope not found");
  auto details = run(repo->update_job_error_details("nope", models::ErrorDetails{"c", "m"}));
  ASSERT_FALSE(details);
  EXPECT_EQ(details.error().kind(), ErrorKind::NotFoundError);
  EXPECT_TRUE(new_events().empty());
  // Streaming writes of a missing row succeed and still send their events.
  EXPECT_TRUE(run(repo->update_job_stream_state("nope", "s9", "abc", std::nullopt, std::nullopt)));
  // With neither progress nor usage given, only the appended event is sent; its length 3 comes
  // from "abc", while chunk stays empty.
  EXPECT_EQ(new_events(), (std::vector<std::string>{
                              R"(job:response-appended {"jobId":"nope","sessionId":"s9","chunk":"","accumulatedLength":3})"}));
}

// Optional data that cannot be read becomes empty, while an unreadable required column fails the
// whole read. Each row holds a different irregularity.
TEST_F(Repository, ReadsRowsLeniently) {
  insert_job("j1", "queued", R"({"errorDetails":{"code":"c","message":"m","providerError":null,"fallbackAttempted":true}})");
  insert_job("j2", "running", "[1,2]", 1'600'000'000'000);  // JSON, but no object
  insert_job("j3", "queued", std::nullopt, 1'650'000'000);  // seconds, as the schema's default
  insert_job("j4", "completed", std::nullopt, 1);
  // SQLite keeps text that is not a number as text even in an integer column, so the read really
  // meets the wrong type.
  sql("UPDATE background_jobs SET tokens_sent = 'many', status = 'queued' WHERE id = 'j2'");
  auto j1 = run(repo->get_job_by_id("j1"));
  ASSERT_TRUE(j1 && *j1);
  ASSERT_TRUE((*j1)->error_details);
  EXPECT_TRUE((*j1)->error_details->fallback_attempted);
  auto j2 = run(repo->get_job_by_id("j2"));
  ASSERT_TRUE(j2 && *j2);
  EXPECT_FALSE((*j2)->error_details);
  EXPECT_FALSE((*j2)->tokens_sent);  // text in an integer column reads as none
  // One unreadable column does not spoil its neighbours: the other count still reads.
  EXPECT_EQ((*j2)->tokens_received, 0);
  EXPECT_FALSE(*run(repo->get_job_by_id("nope")));

  // Oldest first with created_at taken as milliseconds and seconds scaled.
  auto active = run(repo->get_active_jobs());
  ASSERT_TRUE(active) << active.error().display();
  std::vector<std::string> ids;
  for (const auto& j : *active) ids.push_back(j.id);
  // j3's 1'650'000'000 seconds become 1'650'000'000'000 ms, which puts it after j2's
  // 1'600'000'000'000. Unscaled it would have come first. j4 is older than all of them but
  // completed, so it is left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"j2", "j3", "j1"}));

  // A required column that cannot be read fails the read with the driver kind.
  {
    SQLite::Database conn = connect();
    conn.exec("PRAGMA ignore_check_constraints = 1");
    conn.exec("UPDATE background_jobs SET created_at = 'soon' WHERE id = 'j4'");
  }
  auto broken = run(repo->get_job_by_id("j4"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::SqlError);
  // The message has to name the column, since the kind alone does not tell which value was
  // unreadable.
  EXPECT_NE(broken.error().message().find("created_at"), std::string::npos);

  // A status text that is not a job status still reads.
  {
    SQLite::Database conn = connect();
    conn.exec("PRAGMA ignore_check_constraints = 1");
    conn.exec("UPDATE background_jobs SET status = 'paused' WHERE id = 'j1'");
  }
  // The status is handed out as the stored text, so an unknown word does not cost the caller the
  // rest of the row.
  EXPECT_EQ((*run(repo->get_job_by_id("j1")))->status, "paused");
}

// Covers the three ways metadata is changed: a deep merge, a merge of top-level keys at
// completion, and full replacement by a transform.
TEST_F(Repository, MetadataMergesKeepUnrelatedKeys) {
  insert_job("j1", "running", R"({"a":{"x":1},"keep":[1,2]})");
  insert_job("j2", "running", std::nullopt);
  ASSERT_TRUE(run(repo->update_job_metadata("j1", JsonValue(nlohmann::json::parse(R"({"a":{"y":2},"b":3})")))));
  // The merge goes into nested objects: "a" keeps x and gains y. Keys come out sorted because
  // nlohmann::json keeps its object keys in order.
  EXPECT_EQ(column("j1", "metadata"), R"({"a":{"x":1,"y":2},"b":3,"keep":[1,2]})");
  ASSERT_TRUE(run(repo->update_job_request_id("j2", "req-1")));
  // A row without metadata starts from an empty object.
  EXPECT_EQ(column("j2", "metadata"), R"({"requestId":"req-1"})");

  models::ErrorDetails details{"quota", "too much", std::nullopt, false};
  ASSERT_TRUE(run(repo->update_job_error_details("j1", details)));
  EXPECT_EQ(column("j1", "metadata"),
            R"({"a":{"x":1,"y":2},"b":3,"errorDetails":{"code":"quota","fallbackAttempted":false,"message":"too much","providerError":null},"keep":[1,2]})");
  // Only the error details are announced; the metadata merge and the request id before them sent
  // nothing. The event keeps its own field order, while the stored document is sorted.
  EXPECT_EQ(new_events(), (std::vector<std::string>{
                              R"(job:error-details {"jobId":"j1","sessionId":"s1","errorDetails":{"code":"quota","message":"too much","providerError":null,"fallbackAttempted":false}})"}));

  // The completion merges a result's metadata into the stored document in its transaction.
  JobCompletion c;
  c.response = "r";
  c.merge_metadata = JsonValue(nlohmann::json::parse(R"({"modelUsed":"m","a":{"z":1}})"));
  c.model_used = "m";
  ASSERT_TRUE(run(repo->mark_job_completed("j1", c)));
  // This merge replaces whole top-level values: "a" becomes {"z":1} and loses x and y, unlike the
  // deep merge above. Keys that the result does not name stay.
  EXPECT_EQ(column("j1", "metadata"),
            R"({"a":{"z":1},"b":3,"errorDetails":{"code":"quota","fallbackAttempted":false,"message":"too much","providerError":null},"keep":[1,2],"modelUsed":"m"})");
  EXPECT_EQ(column("j1", "model_used"), "m");

  // The retry path's read-modify-write: the transform sees the stored text.
  std::optional<std::string> seen;
  ASSERT_TRUE(run(repo->update_job_status_with_transformed_metadata(
      "j2", JobStatus::Queued, "retry", [&seen](const std::optional<std::string>& stored) -> Result<std::string> {
        seen = stored;
        return std::string(R"({"taskData":{"retryCount":1}})");
      })));
  EXPECT_EQ(seen, R"({"requestId":"req-1"})");
  // What the transform returns replaces the document, so requestId is gone. A transform that wants
  // to keep a key has to copy it from the text it is given.
  EXPECT_EQ(column("j2", "metadata"), R"({"taskData":{"retryCount":1}})");
  auto refused = run(repo->update_job_status_with_transformed_metadata(
      "j2", JobStatus::Failed, std::nullopt,
      [](const std::optional<std::string>&) -> Result<std::string> { return std::string("{oops"); }));
  ASSERT_FALSE(refused);
  // The transform's output must be JSON too; when it is not, the new status is not written either.
  EXPECT_EQ(column("j2", "status"), "queued");
}

// One streaming write updates the response, the token and cost columns and the taskData part of
// the metadata, then sends one event for each kind of data it was given.
TEST_F(Repository, StreamStateWritesTheResponseMetadataAndCounts) {
  insert_job("j1", "running", R"({"taskData":{"retryCount":1},"other":"x"})");
  models::OpenRouterUsage usage;
  usage.prompt_tokens = 120;
  usage.completion_tokens = 40;
  usage.total_tokens = 160;
  usage.cost = 0.002;
  usage.cache_write_tokens = 0;
  usage.cache_read_tokens = 30;
  ASSERT_TRUE(run(repo->update_job_stream_state("j1", "s1", "héllo", 25.0f, usage)));
  EXPECT_EQ(column("j1", "response"), "héllo");
  EXPECT_EQ(column("j1", "tokens_sent"), "120");
  EXPECT_EQ(column("j1", "tokens_received"), "40");
  EXPECT_EQ(column("j1", "actual_cost"), "0.002");
  EXPECT_EQ(column("j1", "cache_read_tokens"), "30");
  EXPECT_EQ(column("j1", "cache_write_tokens"), "0");  // not written when 0
  // The length counts UTF-8 bytes: "héllo" has five letters, but é takes two bytes, so it is 6.
  // The merge keeps retryCount inside taskData and the unrelated key outside it.
  EXPECT_EQ(column("j1", "metadata"),
            R"({"other":"x","taskData":{"estimatedCost":0.002,"lastStreamUpdateTime":1717243845120,"responseLength":6,"retryCount":1,"streamProgress":25.0,"tokensReceived":40,"tokensTotal":160}})");
  // The zero cache write count is sent as null, while the 30 cache reads are sent as they are.
  EXPECT_EQ(new_events(), (std::vector<std::string>{
                              R"(job:response-appended {"jobId":"j1","sessionId":"s1","chunk":"","accumulatedLength":6})",
                              R"(job:stream-progress {"jobId":"j1","sessionId":"s1","progress":25.0,"responseLength":6,"lastStreamUpdateTime":1717243845120})",
                              R"(job:tokens-updated {"jobId":"j1","sessionId":"s1","tokensSent":120,"tokensReceived":40,"cacheReadTokens":30,"cacheWriteTokens":null})",
                              R"(job:cost-updated {"jobId":"j1","sessionId":"s1","actualCost":0.002,"isFinalized":false})",
                          }));

  // A non-finite progress is written as null.
  ASSERT_TRUE(run(repo->update_job_stream_state("j1", "s1", "more", std::numeric_limits<float>::infinity(), std::nullopt)));
  // JSON has no infinity, so the stored document and the event must both say null. Without usage,
  // no token or cost event follows.
  EXPECT_NE(column("j1", "metadata").find(R"("streamProgress":null)"), std::string::npos);
  EXPECT_EQ(new_events(), (std::vector<std::string>{
                              R"(job:response-appended {"jobId":"j1","sessionId":"s1","chunk":"","accumulatedLength":4})",
                              R"(job:stream-progress {"jobId":"j1","sessionId":"s1","progress":null,"responseLength":4,"lastStreamUpdateTime":1717243845120})",
                          }));

  // cache_write_tokens is left unset on purpose: this write stores a missing count as NULL over
  // the earlier 0, whereas the stream state write above left the column alone.
  models::UsageUpdate update;
  update.tokens_input = 7;
  update.tokens_output = 8;
  update.cache_read_tokens = 2;
  update.estimated_cost = 0.5;
  ASSERT_TRUE(run(repo->update_job_stream_usage("j1", "s1", update)));
  EXPECT_EQ(column("j1", "cache_write_tokens"), "NULL");
  // The estimate lands in the actual_cost column and replaces the 0.002 stored before; the event
  // marks it as not final.
  EXPECT_EQ(column("j1", "actual_cost"), "0.5");
  EXPECT_EQ(new_events(), (std::vector<std::string>{
                              R"(job:tokens-updated {"jobId":"j1","sessionId":"s1","tokensSent":7,"tokensReceived":8,"cacheReadTokens":2,"cacheWriteTokens":null})",
                              R"(job:cost-updated {"jobId":"j1","sessionId":"s1","actualCost":0.5,"isFinalized":false})",
                          }));

  // A document that is not an object (or none) is replaced by a fresh object.
  sql("UPDATE background_jobs SET metadata = '[1]' WHERE id = 'j1'");
  ASSERT_TRUE(run(repo->update_job_stream_state("j1", "s1", "", std::nullopt, std::nullopt)));
  // An empty response still records its length 0, and a progress that was not given leaves no key
  // at all, unlike the null written for infinity.
  EXPECT_EQ(column("j1", "metadata"), R"({"taskData":{"lastStreamUpdateTime":1717243845120,"responseLength":0}})");
}

// The second repository shares the pool and so the same rows. Only its missing handle differs,
// which shows that writing does not depend on anyone to send events to.
TEST_F(Repository, WithoutAHandleNothingIsSent) {
  insert_job("j1", "queued", std::nullopt);
  BackgroundJobRepository quiet(std::nullopt, db.pool);
  ASSERT_TRUE(run(quiet.mark_job_running("j1")));
  JobCompletion c{"r"};
  c.actual_cost = 1.0;
  ASSERT_TRUE(run(quiet.mark_job_completed("j1", c)));
  EXPECT_EQ(column("j1", "status"), "completed");
  EXPECT_TRUE(new_events().empty());
}

// ---- the busy retry ----

TEST(BusyRetry, RetriesOnlyLockedOrBusyFailuresFiveTimes) {
  // Waits are scaled to a hundredth: 775 ms on the runtime clock pass in about 8 ms of real time.
  // That is why the test measures with runtime::now().
  vantrel::test_support::ScopedTimeScale fast(0.01);
  struct Case {
    AppError error;
    bool retryable;
    int attempts;
  };
  const Case cases[] = {
      {AppError::DatabaseError("Failed to update job stream state: database is locked"), true, 5},
      {AppError::DatabaseError("Failed to update job stream usage: database table is busy"), true, 5},
      {AppError::DatabaseError("Failed to update job stream state: disk I/O error"), true, 1},
      {AppError::DatabaseError("Failed to fetch job metadata: database is locked"), false, 1},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    auto start = runtime::now();
    // run() waits for the result, so the lambda may refer to the loop's locals.
    auto r = run(detail::retry_when_busy([&]() -> runtime::Task<detail::AttemptResult> {
      ++attempts;
      co_return std::unexpected(detail::AttemptFailure{c.error, c.retryable});
    }));
    auto slept = runtime::now() - start;
    ASSERT_FALSE(r);
    // When the attempts are used up, the caller gets the last error as it was, not one wrapped in
    // a message about retrying.
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(attempts, c.attempts) << c.error.message();
    if (c.attempts == 5) {
      EXPECT_GE(slept, std::chrono::milliseconds(775));
    }
  }
  int attempts = 0;
  auto r = run(detail::retry_when_busy([&]() -> runtime::Task<detail::AttemptResult> {
    // Fails on attempts 1 and 2 and succeeds on the third, which must end the retries early.
    if (++attempts < 3) co_return std::unexpected(detail::AttemptFailure{AppError::DatabaseError("database is locked"), true});
    co_return detail::AttemptResult{};
  }));
  EXPECT_TRUE(r);
  EXPECT_EQ(attempts, 3);
}

// Two connections meet on one file: the pool's single one, used by locked_repo, and locker, which
// holds an open write transaction from SetUp on. A test either leaves the lock in place to the end
// or commits and drops locker itself.
class LockedDatabase : public JobDatabase {
 protected:
  // A repository over a pool whose one connection gives up on a lock at once, so that the
  // streaming writes meet "database is locked" without the busy time-out's wait.
  void SetUp() override {
    JobDatabase::SetUp();
    insert_job("j1", "running", R"({"taskData":{"retryCount":1}})");
    db_utils::PoolOptions options;
    options.path = db.db_path;
    // Busy settings belong to a connection, not to the file. With just one in the pool, the write
    // is sure to use the connection set up here.
    options.max_connections = 1;
    auto pool = run(db_utils::DbPool::open(options));
    ASSERT_TRUE(pool);
    impatient = *pool;
    auto set = run(impatient->with_connection([](SQLite::Database& c) -> Status {
      c.exec("PRAGMA busy_timeout = 0");
      return {};
    }));
    ASSERT_TRUE(set);
    locked_repo = std::make_unique<BackgroundJobRepository>(app.handle(), impatient);
    locker = std::make_unique<SQLite::Database>(db.db_path.string(), SQLite::OPEN_READWRITE);
    // Takes the write lock at once instead of at the first write. The update below stays invisible
    // to other connections until a COMMIT, so "held" in the prompt column later proves that this
    // transaction ended well.
    locker->exec("BEGIN EXCLUSIVE");
    locker->exec("UPDATE background_jobs SET prompt = 'held' WHERE id = 'j1'");
  }
  void TearDown() override {
    // locker is null when the test has already committed and closed it.
    if (locker) locker->exec("ROLLBACK");
  }
  db_utils::DbPoolPtr impatient;
  std::unique_ptr<BackgroundJobRepository> locked_repo;
  std::unique_ptr<SQLite::Database> locker;
};

// The lock is never released here, so both streaming writes have to use up their attempts and
// return SQLite's text behind their own prefix.
TEST_F(LockedDatabase, AWriteThatStaysLockedGivesUpAfterFiveAttempts) {
  vantrel::test_support::ScopedTimeScale fast(0.01);
  auto start = runtime::now();
  auto r = run(locked_repo->update_job_stream_state("j1", "s1", "text", std::nullopt, std::nullopt));
  auto slept = runtime::now() - start;
  // The elapsed time was read before this, while the clock was still scaled. The usage write that
  // follows waits at normal speed.
  fast.set(1.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(r.error().message(), "Failed to update job stream state: database is locked");
  EXPECT_GE(slept, std::chrono::milliseconds(775));
  models::UsageUpdate usage;
  auto u = run(locked_repo->update_job_stream_usage("j1", "s1", usage));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "Failed to update job stream usage: database is locked");
  // Events belong to writes that landed; a failed attempt must not announce anything, however
  // often it is repeated.
  EXPECT_TRUE(new_events().empty());
}

// The pool's connection meets the lock: the first time it gives up at once, so the repository
// gets "database is locked" and retries; later times it waits until the test has released the
// lock, however late the release comes on a busy machine.
class LockMeeting {
 public:
  // SQLite takes a plain C function and a pointer, so the object travels as that pointer. The
  // second argument, SQLite's own count of calls, is not needed since met_ keeps count.
  static int on_busy(void* self, int) { return static_cast<LockMeeting*>(self)->busy(); }
  // Returns false if the write has not met the lock within two minutes, so a broken test ends
  // instead of hanging.
  bool wait_met() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 120s, [&] { return met_ > 0; });
  }
  // Must be called even when the lock was never met, because a handler may be waiting for it.
  void released() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int times_met() {
    std::lock_guard lock(mutex_);
    return met_;
  }

 private:
  // Runs on the thread that does the write. To SQLite, 0 means give up with a busy error and any
  // other value means try again.
  int busy() {
    std::unique_lock lock(mutex_);
    // Waking the waiter before met_ is raised is fine: the mutex is held until this call returns
    // or waits, and by then met_ is at least 1.
    changed_.notify_all();
    // The old value is compared: the first call sees 0 and gives up, later calls see 1 or more and
    // go on to wait.
    if (met_++ == 0) return 0;
    return changed_.wait_for(lock, 120s, [&] { return released_; }) ? 1 : 0;
  }
  // Guards both met_ and released_, which the writing thread and the releasing thread share.
  std::mutex mutex_;
  std::condition_variable changed_;
  int met_ = 0;
  bool released_ = false;
};

// The first attempt meets the lock and fails, which wakes the releaser to commit. The repository's
// retry then finds the lock gone or waits in the handler until it is, so the outcome does not
// depend on timing.
TEST_F(LockedDatabase, AWriteLandsOnceTheLockIsReleased) {
  auto meeting = std::make_shared<LockMeeting>();
  // A connection has one busy handler, so this replaces the zero time-out set in SetUp. SQLite
  // keeps only the raw pointer and does not share ownership of meeting.
  ASSERT_TRUE(run(impatient->with_connection([meeting](SQLite::Database& c) -> Status {
    ::sqlite3_busy_handler(c.getHandle(), &LockMeeting::on_busy, meeting.get());
    return {};
  })));
  struct Unhook {  // the connection outlives the test's handler otherwise
    db_utils::DbPoolPtr pool;
    // Being declared after meeting, this guard is destroyed before it, so the handler is gone
    // while its object still exists, even when an assertion leaves the test early.
    ~Unhook() {
      (void)run(pool->with_connection([](SQLite::Database& c) -> Status {
        ::sqlite3_busy_handler(c.getHandle(), nullptr, nullptr);
        return {};
      }));
    }
  } unhook{impatient};
  // The releaser alone touches locker until it is joined; TearDown reads the pointer only
  // afterwards.
  std::thread releaser([this, meeting] {
    if (meeting->wait_met()) {
      locker->exec("COMMIT");
      locker.reset();
    }
    // Comes after the COMMIT, so a handler waiting for it tells SQLite to try again only once the
    // lock is really gone.
    meeting->released();
  });
  auto r = run(locked_repo->update_job_stream_state("j1", "s1", "text", 50.0f, std::nullopt));
  // Joined before the first ASSERT, since an early return with a running thread would destroy a
  // joinable std::thread and end the program.
  releaser.join();
  // Guards against a hollow pass: without this, a write that never ran into the lock would look
  // just as good.
  EXPECT_GE(meeting->times_met(), 1) << "the write never met the lock";
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(column("j1", "response"), "text");
  EXPECT_EQ(column("j1", "prompt"), "held");
  // This fixture does not fix the clock, so the expected time is taken from updated_at, which the
  // same write sets to the same value.
  EXPECT_EQ(column("j1", "metadata"), R"({"taskData":{"lastStreamUpdateTime":)" + column("j1", "updated_at") +
                                           R"(,"responseLength":4,"retryCount":1,"streamProgress":50.0}})");
}

}  // namespace
}  // namespace vantrel::jobs::testing
