#pragma once
// The in-memory job queue. One long-lived queue task owns the waiting jobs in three priority
// lists; every other task talks to it over a bounded channel (100 messages; senders wait for
// room) and gets its answer on a one-shot reply, so the lists need no lock. The shared handle also
// carries the eight job permits that bound how many jobs run at once.
//
// A job is due when it has no process_after or process_after <= now (Unix ms of the queue's
// clock). Dequeue hands out the first due job of High, then Normal, then Low; within a class the
// oldest due job goes first, and a job waiting for its time never blocks the due jobs behind it.
//
// Idle workers do not ask the queue again and again: after an empty answer they wait on the
// queue's work signal, which the queue task raises whenever a job is enqueued, and which ends the
// wait by itself when the earliest waiting job becomes due. An idle program with an empty queue
// therefore runs no timer at all.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/app_error.hpp"
#include "jobs/job_model.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace vantrel::runtime::detail {
class WaitNode;
}

namespace vantrel::jobs {

enum class JobPriority : std::uint8_t { Low = 0, Normal = 1, High = 2 };
// "Low", "Normal", "High".
std::string_view debug_name(JobPriority priority) noexcept;

inline constexpr std::size_t kJobQueueCapacity = 100;
inline constexpr std::size_t kMaxConcurrentJobs = 8;
// A queued job older than this (counted from its created_at) is reported by the attention check.
inline constexpr std::int64_t kAttentionAgeMs = 1'800'000;
// The attention check runs when a message arrives this long after the previous check.
inline constexpr std::int64_t kAttentionCheckIntervalMs = 300'000;

// An idle worker's wait for a delayed job is bounded by this, so a job still becomes due about on
// time when the wall clock jumps ahead (a machine that slept: the monotonic timers stood still).
inline constexpr std::int64_t kMaxIdleWaitMs = 60'000;

// The clock due times are compared with, in Unix milliseconds.
using QueueClock = std::function<std::int64_t()>;
// The wall clock (runtime::system_now()): whole seconds × 1000 + nanoseconds ÷ 10^6; 0 before the
// epoch.
std::int64_t wall_clock_ms();

// A queued job that has waited too long (the attention check).
struct AttentionNotice {
  std::string job_id;
  JobPriority priority = JobPriority::Normal;
  std::int64_t minutes = 0;  // age ÷ 60,000, rounded down
  friend bool operator==(const AttentionNotice&, const AttentionNotice&) = default;
};

// The three lists the queue task owns, with the operations on them. Not shared: only the queue
// task touches its lists (tests use the type directly).
class JobLists {
 public:
  // Appends at the back of its class. With a delay, process_after becomes now_ms + delay (a delay
  // of 0 is due at once); without one, process_after is kept as it came.
  void enqueue(Job job, JobPriority priority, std::optional<std::uint64_t> delay_ms, std::int64_t now_ms);
  // Removes and returns the first due job (High, Normal, Low; each from the front).
  std::optional<Job> dequeue(std::int64_t now_ms);
  // Removes the first job with that id (Low, Normal, High); whether one was removed.
  bool cancel_job(const std::string& job_id);
  // Removes every job of the session; how many.
  std::size_t cancel_session_jobs(const std::string& session_id);
  // Jobs whose age (now_ms - created_at) is more than kAttentionAgeMs, in Low, Normal, High order.
  std::vector<AttentionNotice> requiring_attention(std::int64_t now_ms) const;

  std::size_t size() const noexcept;
  // The earliest due time of a waiting job: its process_after, or INT64_MIN for a job without one
  // (due at any time); none when every list is empty.
  std::optional<std::int64_t> earliest_due() const noexcept;
  const std::deque<Job>& list(JobPriority priority) const { return lists_[static_cast<std::size_t>(priority)]; }

 private:
  std::array<std::deque<Job>, 3> lists_;
};

// True when a message at now_ms should run the attention check (300 s or more since the last
// check; a clock that went backwards counts as no time).
bool attention_check_due(std::int64_t last_check_ms, std::int64_t now_ms) noexcept;

// Where idle workers wait for work. The queue task is the only raiser; any number of tasks wait.
// Always held by shared_ptr (a wait keeps it alive, not the queue).
class JobWorkSignal : public std::enable_shared_from_this<JobWorkSignal> {
 public:
  explicit JobWorkSignal(QueueClock clock) : clock_(std::move(clock)) {}
  JobWorkSignal(const JobWorkSignal&) = delete;
  JobWorkSignal& operator=(const JobWorkSignal&) = delete;

  // Counts the jobs enqueued so far. A worker reads it before it asks the queue for a job.
  std::uint64_t generation() const;
  // Returns at once when a job was enqueued since `seen` was read, or when the queue is gone;
  // otherwise when a job is enqueued, when the earliest waiting job becomes due on the queue's
  // clock (at most kMaxIdleWaitMs later), or when the queue is destroyed. With no job waiting (or
  // after the queue was shut down) it waits without a timer. Honours cancellation (throws
  // operation_aborted). A spurious return only costs one more empty dequeue.
  runtime::Task<void> wait(std::uint64_t seen);
  // Tasks waiting right now (diagnostics and tests).
  std::size_t waiting() const;

  // The queue task's side, after each message it handled and before it answers: a job was
  // enqueued (wakes every waiter), or the earliest due time may have changed (wakes nobody: a
  // later due time only makes a waiter look once more for nothing).
  void job_added(std::optional<std::int64_t> earliest_due);
  void set_earliest_due(std::optional<std::int64_t> earliest_due);
  // The queue is destroyed: wakes every waiter; later waits return at once.
  void close();

 private:
  std::vector<std::shared_ptr<runtime::detail::WaitNode>> take_waiters_locked();

  QueueClock clock_;
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::optional<std::int64_t> earliest_due_;
  bool closed_ = false;
  std::vector<std::shared_ptr<runtime::detail::WaitNode>> waiters_;
};

class JobQueue {
 public:
  struct Shared;  // the channel and the queue task's side, defined with the task

  // Creates the channel, the permits and spawns the queue task on the runtime. The task ends when
  // the queue is destroyed (its channel closes; waiting jobs are dropped).
  static std::shared_ptr<JobQueue> create(QueueClock clock = wall_clock_ms);
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // JobError "Failed to send job to queue" when the queue task has ended, "Failed to receive
  // response from queue" when its answer never comes.
  runtime::Task<Status> enqueue(Job job, JobPriority priority);
  runtime::Task<Status> enqueue_with_delay(Job job, JobPriority priority, std::uint64_t delay_ms);
  // The next due job, or none. Failures are logged and give none.
  runtime::Task<std::optional<Job>> dequeue();

  // The permits the dispatcher holds while it handles a job.
  runtime::AsyncSemaphore& semaphore() noexcept { return semaphore_; }
  // The number of permits and of worker loops start-up spawns.
  std::size_t max_concurrent() const noexcept { return kMaxConcurrentJobs; }
  // The signal idle workers wait on (see JobWorkSignal).
  std::shared_ptr<JobWorkSignal> work_signal() const noexcept;
  // Dequeue messages the queue task has answered so far (diagnostics and tests).
  std::uint64_t dequeue_requests() const noexcept;

  // In-memory retry counts per job. The count that survives a restart lives in the job's
  // metadata; this one keeps counting when a metadata write fails, so the limit still holds.
  // Removes the job's entry (an id without one succeeds).
  Status reset_retry_count(const std::string& job_id);
  std::uint32_t retry_count(const std::string& job_id) const;
  // Raises the job's count to `count` (never lowers it).
  void record_retry(const std::string& job_id, std::uint32_t count);

  // The messages no component of the program sends; the queue task still answers them.
  // Whether a job with that id was removed (JobError as for enqueue).
  runtime::Task<Result<bool>> cancel_job(std::string job_id);
  runtime::Task<Result<std::size_t>> cancel_session_jobs(std::string session_id);
  // Ends the queue task; later sends fail.
  runtime::Task<void> shutdown();

 private:
  explicit JobQueue(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  runtime::AsyncSemaphore semaphore_{kMaxConcurrentJobs};
  mutable std::mutex retry_mutex_;
  std::unordered_map<std::string, std::uint32_t> retry_counts_;
};

// ---- the process-wide queue (JOB_QUEUE) ----

// A cell that holds one queue, set once. The process-wide JOB_QUEUE is one; tests build their own
// with a factory they hold back.
class JobQueueCell {
 public:
  // Makes the queue when the cell is set; an error leaves the cell unset.
  using Factory = std::function<runtime::Task<Result<std::shared_ptr<JobQueue>>>()>;
  // A wait for another task's start gives up after this (scaled clock): only a start that hangs
  // reaches it, as a start that ends, well or not, ends the wait at once.
  static constexpr std::chrono::minutes kStartWaitBound{10};

  // The default factory is JobQueue::create() with the wall clock.
  explicit JobQueueCell(Factory factory = {});
  JobQueueCell(const JobQueueCell&) = delete;
  JobQueueCell& operator=(const JobQueueCell&) = delete;

  // Makes the queue and stores it; JobError "Failed to initialize job queue" when one is already
  // stored or being stored, else the factory's error.
  runtime::Task<Result<std::shared_ptr<JobQueue>>> init();
  // The stored queue, made on first use. When another task is making it, waits for that start to
  // end: its queue, or its error ("Job queue not initialized (timeout after 600s)" should it hang).
  runtime::Task<Result<std::shared_ptr<JobQueue>>> get();
  // The stored queue, or nullptr.
  std::shared_ptr<JobQueue> stored() const;

 private:
  Factory factory_;
  runtime::AsyncMutex starting_;  // held by the task that is making the queue
  mutable std::mutex mutex_;
  std::shared_ptr<JobQueue> queue_;
  std::optional<AppError> failure_;  // the error of the last start that ended without a queue
};

// JOB_QUEUE.init(): creates the queue and stores it; JobError "Failed to initialize job queue"
// when one is already stored or being stored.
runtime::Task<Result<std::shared_ptr<JobQueue>>> init_job_queue();
// JOB_QUEUE.get(): the stored queue, created on first use; a caller that finds another task
// creating it waits for that task's queue or its failure.
runtime::Task<Result<std::shared_ptr<JobQueue>>> get_job_queue();

}  // namespace vantrel::jobs
