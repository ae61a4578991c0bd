#pragma once
// The in-memory job queue. One long-lived queue task owns the waiting jobs in three priority
// lists; every other task talks to it over a bounded channel (100 messages; senders wait for
// room) and gets its answer on a one-shot reply, so the lists need no lock. The shared handle also
// carries the eight job permits that bound how many jobs run at once.
//
// A job is due when it has no process_after or process_after <= now (Unix ms of the queue's
// clock). Dequeue hands out the first due job of High, then Normal, then Low; within a class the
// oldest due job goes first, and a job waiting for its time never blocks the due jobs behind it.

#include <array>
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
  const std::deque<Job>& list(JobPriority priority) const { return lists_[static_cast<std::size_t>(priority)]; }

 private:
  std::array<std::deque<Job>, 3> lists_;
};

// True when a message at now_ms should run the attention check (300 s or more since the last
// check; a clock that went backwards counts as no time).
bool attention_check_due(std::int64_t last_check_ms, std::int64_t now_ms) noexcept;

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
// Creates the queue and stores it; JobError "Failed to initialize job queue" when one is already
// stored or being stored (the new queue is dropped).
runtime::Task<Result<std::shared_ptr<JobQueue>>> init_job_queue();
// The stored queue, created on first use; when another task is creating it, waits up to 50 × 100
// ms for it: JobError "Job queue not initialized (timeout after 5s)".
runtime::Task<Result<std::shared_ptr<JobQueue>>> get_job_queue();

}  // namespace vantrel::jobs
