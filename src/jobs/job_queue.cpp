/*
 * Runs a job queue as a single task driven by messages. Callers put a request with a one-time
 * reply channel into a bounded channel and wait; the queue task alone owns the job lists and
 * handles requests one by one, so the lists need no lock. A work signal carries the count of
 * additions and the earliest due time to idle workers, which sleep until one of them matters.
 * Shutdown drops buffered requests, and a dropped request closes its reply, which frees its asker.
 * Retry counts live apart in a locked map, and a lazily filled cell shares one queue through
 * get_job_queue.
 */
#include "jobs/job_queue.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

namespace vantrel::jobs {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

const log::Logger* logger() { return log::get("app::jobs::job_queue"); }

// One answer, sent at most once. The receiving side sees the channel close when the sending side
// is dropped without an answer (the queue task ended with the request still buffered).
template <typename T>
class ReplySender {
 public:
  using Channel = asio::experimental::concurrent_channel<void(error_code, T)>;

  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  // The moved-from sender is left with a null channel, so its destructor does not close the
  // channel that now belongs to this one.
  ReplySender(ReplySender&& other) noexcept : channel_(std::move(other.channel_)) {}
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      // The reply being overwritten would otherwise stay open with nobody left to answer it.
      close_unanswered();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  // With copies, the destruction of one could close a channel that another still has to answer.
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close_unanswered(); }

  // A reply to an asker that is gone is dropped.
  void send(T value) {
    // Covers a default-made sender as well as a second send; both do nothing.
    if (!channel_) return;
    // Emptying the member marks the reply as answered, so the destructor leaves the channel alone.
    auto channel = std::move(channel_);
    // Capacity 1 and one send only: try_send always finds room. Closing after a successful send
    // would drop the buffered answer, so the channel is left open.
    channel->try_send(error_code{}, std::move(value));
  }

 private:
  void close_unanswered() noexcept {
    if (channel_) {
      channel_->close();
      channel_.reset();
    }
  }
  std::shared_ptr<Channel> channel_;
};

// The asker's end of one request. It shares the channel with its sender, so the answer has a place
// to go even if the asker starts to receive late. sender() is meant to be called once per Reply:
// any sender dropped without an answer closes the channel.
template <typename T>
struct Reply {
  // Room for one answer lets the queue task reply without waiting for the asker.
  std::shared_ptr<typename ReplySender<T>::Channel> channel =
      std::make_shared<typename ReplySender<T>::Channel>(runtime::executor(), 1);
  ReplySender<T> sender() { return ReplySender<T>(channel); }
  // The answer, or none when the channel closed without one.
  runtime::Task<std::optional<T>> receive() {
    // as_tuple delivers a closed channel as an error code in the result instead of an exception.
    auto op = channel->async_receive(asio::as_tuple(asio::use_awaitable));
    auto [ec, value] = co_await std::move(op);
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }
};

struct EnqueueMessage {
  Job job;
  JobPriority priority = JobPriority::Normal;
  std::optional<std::uint64_t> delay_ms;
  ReplySender<Status> reply;
};
struct DequeueMessage {
  ReplySender<std::optional<Job>> reply;
};
struct CancelJobMessage {
  std::string job_id;
  ReplySender<Result<bool>> reply;
};
struct CancelSessionJobsMessage {
  std::string session_id;
  ReplySender<Result<std::size_t>> reply;
};
// Carries no reply, so JobQueue::shutdown cannot learn from it when the queue task has finished.
struct ShutdownMessage {};

using QueueMessage =
    std::variant<ShutdownMessage, EnqueueMessage, DequeueMessage, CancelJobMessage, CancelSessionJobsMessage>;

}  // namespace

// State held jointly by the JobQueue and the queue task, so the task can finish its last message
// after the JobQueue is gone.
struct JobQueue::Shared {
  using Channel = asio::experimental::concurrent_channel<void(error_code, QueueMessage)>;
  Shared(QueueClock c)
      : channel(runtime::executor(), kJobQueueCapacity), clock(c), signal(std::make_shared<JobWorkSignal>(c)) {}
  Channel channel;
  QueueClock clock;
  std::shared_ptr<JobWorkSignal> signal;
  // Counts dequeue requests the queue task has handled, including those that found no job. Relaxed
  // order is enough because no other data is published through it.
  std::atomic<std::uint64_t> dequeues{0};

  // Guards `closed` together with the hand-over of a message: a message that has been accepted
  // is either received by the queue task or dropped by its shutdown, which answers its asker.
  std::mutex mutex;
  bool closed = false;
  // A shutdown has been asked for: from then on a failed hand-over is the queue closing, no fault.
  std::atomic<bool> closing{false};

  // false when the queue task has ended (the channel is closed).
  runtime::Task<bool> send(QueueMessage message) {
    {
      // The test of closed and the attempt to send share one lock, so close_and_drain cannot run
      // between them. The lock ends with this block because a std::mutex must not be held across a
      // co_await: the coroutine may resume on another thread. A refused try_send leaves the
      // message untouched, so it can be moved again below.
      std::lock_guard lock(mutex);
      if (closed) co_return false;
      if (channel.try_send(error_code{}, std::move(message))) co_return true;
    }
    // The channel is full: wait for room. A shutdown meanwhile takes this message in its drain
    // or makes the send fail.
    auto op = channel.async_send(error_code{}, std::move(message), asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(op);
    // An error means the channel was closed while the message waited for room.
    co_return !ec;
  }

  // Ends the queue: later sends fail, and every message still buffered (or waiting for room) is
  // dropped, which closes its reply so its asker is answered instead of waiting for ever
  // (closing a channel alone keeps buffered messages until the channel is destroyed).
  void close_and_drain() {
    std::lock_guard lock(mutex);
    // Set before the drain, under the same lock, so no sender can slip a message in by the quick
    // path behind it.
    closed = true;
    // The handler takes the message by value and lets it die, and its reply sender closes the
    // asker's channel. Each message taken also makes room for a sender that was waiting, so the
    // loop reaches those messages too.
    while (channel.try_receive([](error_code, QueueMessage) {})) {
    }
    channel.close();
  }
};

namespace {

void log_debug_enqueue(const Job& job, JobPriority priority, const std::optional<std::uint64_t>& delay) {
  if (delay)
    logger()->debug("Enqueued job {} with priority {} and delay of {}ms", job.id, debug_name(priority), *delay);
  else
    logger()->debug("Enqueued job {} with priority {}", job.id, debug_name(priority));
}

// The queue task: handles one message at a time, in arrival order, until the channel closes or a
// Shutdown message arrives.
runtime::Task<void> run_queue_task(std::shared_ptr<JobQueue::Shared> shared) {
  // Local to this coroutine: the lists are reached through messages and go away with the task.
  JobLists lists;
  // Starting from the current time puts the first attention check one full interval after the
  // start.
  std::int64_t last_check = shared->clock();
  for (;;) {
    auto op = shared->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    auto [ec, message] = co_await std::move(op);
    // Tested before the message is looked at: a receive from a closed channel passes a
    // default-made message, and that would hold ShutdownMessage, the first alternative of the
    // variant.
    if (ec) {
      // Every sender is gone; the lists and their jobs are dropped.
      shared->signal->set_earliest_due(std::nullopt);
      co_return;
    }

    // One reading serves the whole message, so the attention check, the start of a delay and the
    // due test agree on the time.
    const std::int64_t now = shared->clock();
    // The check has no timer of its own; it rides on incoming messages, so a queue that receives
    // none makes no check.
    if (attention_check_due(last_check, now)) {
      for (const auto& notice : lists.requiring_attention(now))
        logger()->warn("Job {} requires attention in {} priority queue for {} minutes. Consider investigating.",
                       notice.job_id, debug_name(notice.priority), notice.minutes);
      last_check = now;
    }

    if (std::holds_alternative<ShutdownMessage>(message)) {
      logger()->info("Shutting down job queue");
      // Nothing will be handed out any more: idle workers wait without a timer from here on.
      shared->signal->set_earliest_due(std::nullopt);
      // Jobs still in the lists are discarded when the coroutine returns; the drain deals with
      // requests, not with jobs.
      shared->close_and_drain();
      co_return;
    }
    // The work signal is brought up to date before the answer goes out, so an asker that waits
    // after an empty answer already sees the state that answer came from.
    if (auto* m = std::get_if<EnqueueMessage>(&message)) {
      // Must come before the enqueue, which moves the job out of the message.
      log_debug_enqueue(m->job, m->priority, m->delay_ms);
      lists.enqueue(std::move(m->job), m->priority, m->delay_ms, now);
      shared->signal->job_added(lists.earliest_due());
      m->reply.send(Status{});
    } else if (auto* m = std::get_if<DequeueMessage>(&message)) {
      auto job = lists.dequeue(now);
      // Refreshed even when no job was handed out, since the job just removed may have been the
      // one that set the earliest due time.
      shared->signal->set_earliest_due(lists.earliest_due());
      shared->dequeues.fetch_add(1, std::memory_order_relaxed);
      m->reply.send(std::move(job));
    } else if (auto* m = std::get_if<CancelJobMessage>(&message)) {
      // An unknown id is not an error; the asker gets false.
      const bool removed = lists.cancel_job(m->job_id);
      shared->signal->set_earliest_due(lists.earliest_due());
      m->reply.send(Result<bool>(removed));
    } else if (auto* m = std::get_if<CancelSessionJobsMessage>(&message)) {
      const std::size_t removed = lists.cancel_session_jobs(m->session_id);
      shared->signal->set_earliest_due(lists.earliest_due());
      m->reply.send(Result<std::size_t>(removed));
    }
  }
}

}  // namespace

std::string_view debug_name(JobPriority priority) noexcept {
  switch (priority) {
    case JobPriority::Low:
      return "Low";
    case JobPriority::Normal:
      return "Normal";
    case JobPriority::High:
      return "High";
  }
  // Reached for a value outside the enumerators, which an enum variable can hold after a cast.
  return "Normal";
}

// Milliseconds since 1970, cut off and not rounded: 1.2345678 s gives 1 * 1000 + 234567800 /
// 1000000 = 1234. A clock set before 1970 gives 0.
std::int64_t wall_clock_ms() {
  auto since = runtime::system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return secs.count() * 1000 + nanos.count() / 1'000'000;
}

// ---- JobLists ----

void JobLists::enqueue(Job job, JobPriority priority, std::optional<std::uint64_t> delay_ms, std::int64_t now_ms) {
  // Turns the relative delay into a point in time: at 10000 a delay of 500 gives 10500. Without a
  // delay, a process_after already on the job is kept.
  if (delay_ms) job.process_after = now_ms + static_cast<std::int64_t>(*delay_ms);
  // The priority's numeric value is the list index. dequeue starts at the highest index, so the
  // enum's numeric order decides which jobs go first.
  lists_[static_cast<std::size_t>(priority)].push_back(std::move(job));
}

std::optional<Job> JobLists::dequeue(std::int64_t now_ms) {
  // Counts down without letting the unsigned index wrap: the test reads p before the decrement, so
  // three lists are visited as 2, 1, 0.
  for (std::size_t p = lists_.size(); p-- > 0;) {
    auto& list = lists_[p];
    // Within a list the oldest entry comes first, but one that is not due is stepped over. A
    // delayed job therefore blocks neither those behind it nor the lower priorities.
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (!it->process_after || *it->process_after <= now_ms) {
        // Moved out before the erase, which destroys the element.
        Job job = std::move(*it);
        list.erase(it);
        logger()->debug("Dequeued job {}", job.id);
        return job;
      }
      const std::int64_t remaining = *it->process_after - now_ms;
      // Jobs due in a minute or more are passed over without a log line.
      if (remaining < 60'000)
        logger()->debug("Job {} not ready for processing (process_after in {} ms), will be eligible soon", it->id,
                        remaining);
    }
  }
  return std::nullopt;
}

// Finds jobs still waiting in the lists; one already handed to a worker is not here and gives
// false. The search ends at the first match.
bool JobLists::cancel_job(const std::string& job_id) {
  for (auto& list : lists_) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->id == job_id) {
        list.erase(it);
        logger()->debug("Cancelled job {} from queue", job_id);
        return true;
      }
    }
  }
  return false;
}

std::size_t JobLists::cancel_session_jobs(const std::string& session_id) {
  std::size_t count = 0;
  for (auto& list : lists_) {
    for (auto it = list.begin(); it != list.end();) {
      if (it->session_id == session_id) {
        logger()->debug("Cancelled job {} from queue for session {}", it->id, session_id);
        // erase invalidates the iterator and returns the next one, so the loop advances here or in
        // the other branch, not in its header.
        it = list.erase(it);
        ++count;
      } else {
        ++it;
      }
    }
  }
  logger()->debug("Cancelled {} jobs from queue for session {}", count, session_id);
  return count;
}

// Reports without changing the lists or marking the jobs, so a job that stays queued is reported
// again at each later check.
std::vector<AttentionNotice> JobLists::requiring_attention(std::int64_t now_ms) const {
  std::vector<AttentionNotice> out;
  for (std::size_t p = 0; p < lists_.size(); ++p) {
    for (const auto& job : lists_[p]) {
      // Measured from creation, so time spent in a requested delay counts as well.
      const std::int64_t age = now_ms - job.created_at;
      // The age must exceed the limit, and the minutes are whole ones: 725000 ms gives 12.
      if (age > kAttentionAgeMs) out.push_back({job.id, static_cast<JobPriority>(p), age / 60'000});
    }
  }
  return out;
}

std::size_t JobLists::size() const noexcept {
  std::size_t n = 0;
  for (const auto& list : lists_) n += list.size();
  return n;
}

// None means the lists are empty, which is different from a job that is ready now.
std::optional<std::int64_t> JobLists::earliest_due() const noexcept {
  std::optional<std::int64_t> earliest;
  for (const auto& list : lists_) {
    for (const auto& job : list) {
      // A job without a due time is ready at once, so it sorts before all others: with one such
      // job and one due at 5000 the result is the INT64 minimum.
      const std::int64_t due = job.process_after.value_or(std::numeric_limits<std::int64_t>::min());
      if (!earliest || due < *earliest) earliest = due;
    }
  }
  return earliest;
}

bool attention_check_due(std::int64_t last_check_ms, std::int64_t now_ms) noexcept {
  // A clock that was set back counts as no time passed, so checks pause until it is ahead of the
  // last one again.
  const std::int64_t elapsed = now_ms > last_check_ms ? now_ms - last_check_ms : 0;
  return elapsed >= kAttentionCheckIntervalMs;
}

// ---- JobWorkSignal ----

std::uint64_t JobWorkSignal::generation() const {
  // A worker reads this before it asks for a job and passes it to wait() if it got none. A job
  // added in between changes the number, and wait() returns at once.
  std::lock_guard lock(mutex_);
  return generation_;
}

std::size_t JobWorkSignal::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

// The caller holds mutex_. Handing the list out by swap lets it wake the nodes after releasing the
// lock.
std::vector<std::shared_ptr<runtime::detail::WaitNode>> JobWorkSignal::take_waiters_locked() {
  std::vector<std::shared_ptr<runtime::detail::WaitNode>> out;
  out.swap(waiters_);
  return out;
}

void JobWorkSignal::job_added(std::optional<std::int64_t> earliest_due) {
  std::vector<std::shared_ptr<runtime::detail::WaitNode>> woken;
  {
    std::lock_guard lock(mutex_);
    // The count and the list of waiters change under one lock. A worker about to sleep is either
    // in the list and gets woken, or its enqueue step sees the new count and does not sleep.
    ++generation_;
    earliest_due_ = earliest_due;
    woken = take_waiters_locked();
  }
  // Done outside the lock, so code that a wake sets running can take mutex_ without blocking on
  // this call. All waiters are woken, although one job may satisfy just one of them.
  for (const auto& node : woken) runtime::detail::wake(node);
}

// Wakes nobody. The queue task calls this after removals and at its end, when the earliest time
// can only move later or vanish; a worker sleeping on the old time wakes early at worst and looks
// again.
void JobWorkSignal::set_earliest_due(std::optional<std::int64_t> earliest_due) {
  std::lock_guard lock(mutex_);
  earliest_due_ = earliest_due;
}

void JobWorkSignal::close() {
  std::vector<std::shared_ptr<runtime::detail::WaitNode>> woken;
  {
    std::lock_guard lock(mutex_);
    // Stays set, so later calls of wait() return at once instead of sleeping with nobody left to
    // wake them.
    closed_ = true;
    earliest_due_.reset();
    woken = take_waiters_locked();
  }
  for (const auto& node : woken) runtime::detail::wake(node);
}

// Returning means "look again", not that a job is there: the cause may be an addition, a due time,
// the idle limit, the closing or a count that had already moved on.
runtime::Task<void> JobWorkSignal::wait(std::uint64_t seen) {
  std::optional<runtime::Duration> bound;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || generation_ != seen) co_return;
    // Without a due time no bound is set, and the worker sleeps until it is woken or cancelled.
    if (earliest_due_) {
      const std::int64_t now = clock_();
      // (Compared before subtracting: a job without a due time is INT64_MIN.)
      if (*earliest_due_ <= now) co_return;  // due already: look again at once
      // A due time further off than kMaxIdleWaitMs is cut to that limit, and the worker then looks
      // and waits again.
      const std::int64_t remaining = std::min(*earliest_due_ - now, kMaxIdleWaitMs);
      bound = std::chrono::milliseconds(remaining);
    }
  }
  // The two callbacks below hold this reference, so the signal outlives the suspended wait even if
  // the queue is destroyed meanwhile.
  auto self = shared_from_this();
  std::function<bool(const runtime::detail::WaitNodePtr&)> enqueue = [self, seen](const runtime::detail::WaitNodePtr& node) {
    std::lock_guard lock(self->mutex_);
    // Repeats the first test because the lock was released in between. Without it a job added in
    // that gap would go unnoticed by this worker.
    if (self->closed_ || self->generation_ != seen) return false;
    self->waiters_.push_back(node);
    return true;
  };
  std::function<bool(const runtime::detail::WaitNodePtr&)> withdraw = [self](const runtime::detail::WaitNodePtr& node) {
    std::lock_guard lock(self->mutex_);
    auto it = std::find(self->waiters_.begin(), self->waiters_.end(), node);
    // The node is gone when job_added or close has already taken it; false tells the caller that
    // the wake came first.
    if (it == self->waiters_.end()) return false;
    self->waiters_.erase(it);
    return true;
  };
  auto suspended = runtime::detail::suspend(bound, std::move(enqueue), std::move(withdraw));
  const runtime::detail::WaitResult result = co_await std::move(suspended);
  // A timeout and a wake both return normally; cancellation alone is passed on as an exception.
  if (result == runtime::detail::WaitResult::cancelled) runtime::detail::throw_cancelled();
}

// ---- JobQueue ----

JobQueue::JobQueue(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// Closing the channel makes the queue task's receive fail, which ends it; closing the signal frees
// workers that are still asleep.
JobQueue::~JobQueue() {
  shared_->channel.close();
  shared_->signal->close();
}

std::shared_ptr<JobWorkSignal> JobQueue::work_signal() const noexcept { return shared_->signal; }

std::uint64_t JobQueue::dequeue_requests() const noexcept {
  return shared_->dequeues.load(std::memory_order_relaxed);
}

// The task is given the Shared state and not the JobQueue. If it held the queue itself, the last
// outside reference could never trigger the destructor that ends the task.
std::shared_ptr<JobQueue> JobQueue::create(QueueClock clock) {
  auto shared = std::make_shared<Shared>(std::move(clock));
  std::shared_ptr<JobQueue> queue(new JobQueue(shared));
  logger()->info("Job queue initialized with {} concurrent job slots", kMaxConcurrentJobs);
  auto task = run_queue_task(std::move(shared));
  runtime::spawn(std::move(task), "job queue");
  return queue;
}

// The two errors differ in how far the job came: "send" means it was not handed over, "receive"
// means the request was accepted but dropped unanswered. The answer is sent after the job is in
// its list, so success means it is queued.
runtime::Task<Status> JobQueue::enqueue(Job job, JobPriority priority) {
  Reply<Status> reply;
  QueueMessage message(EnqueueMessage{std::move(job), priority, std::nullopt, reply.sender()});
  if (!co_await shared_->send(std::move(message))) co_return fail(AppError::JobError("Failed to send job to queue"));
  auto answer = co_await reply.receive();
  if (!answer) co_return fail(AppError::JobError("Failed to receive response from queue"));
  co_return std::move(*answer);
}

// A delay of 0 sets process_after to the current time, so the job is due at once.
runtime::Task<Status> JobQueue::enqueue_with_delay(Job job, JobPriority priority, std::uint64_t delay_ms) {
  Reply<Status> reply;
  QueueMessage message(EnqueueMessage{std::move(job), priority, delay_ms, reply.sender()});
  if (!co_await shared_->send(std::move(message))) co_return fail(AppError::JobError("Failed to send job to queue"));
  auto answer = co_await reply.receive();
  if (!answer) co_return fail(AppError::JobError("Failed to receive response from queue"));
  co_return std::move(*answer);
}

// None stands for several cases: no job queued, none due yet, or a queue that has ended.
runtime::Task<std::optional<Job>> JobQueue::dequeue() {
  Reply<std::optional<Job>> reply;
  QueueMessage message(DequeueMessage{reply.sender()});
  // A worker that asks while the queue closes at shutdown gets nothing; only a queue that ended
  // otherwise is an error.
  if (!co_await shared_->send(std::move(message))) {
    if (shared_->closing.load())
      logger()->debug("Dequeue after the queue closed");
    else
      logger()->error("Failed to send dequeue message to queue");
    co_return std::nullopt;
  }
  auto answer = co_await reply.receive();
  if (!answer) {
    if (shared_->closing.load())
      logger()->debug("The queue closed before answering a dequeue");
    else
      logger()->error("Failed to receive response from queue");
    co_return std::nullopt;
  }
  // The outer optional says that an answer came, the inner one whether it holds a job; this
  // unwraps the outer.
  co_return std::move(*answer);
}

runtime::Task<Result<bool>> JobQueue::cancel_job(std::string job_id) {
  Reply<Result<bool>> reply;
  QueueMessage message(CancelJobMessage{std::move(job_id), reply.sender()});
  if (!co_await shared_->send(std::move(message))) co_return fail(AppError::JobError("Failed to send job to queue"));
  auto answer = co_await reply.receive();
  if (!answer) co_return fail(AppError::JobError("Failed to receive response from queue"));
  co_return std::move(*answer);
}

// A session without waiting jobs gives 0, not an error.
runtime::Task<Result<std::size_t>> JobQueue::cancel_session_jobs(std::string session_id) {
  Reply<Result<std::size_t>> reply;
  QueueMessage message(CancelSessionJobsMessage{std::move(session_id), reply.sender()});
  if (!co_await shared_->send(std::move(message))) co_return fail(AppError::JobError("Failed to send job to queue"));
  auto answer = co_await reply.receive();
  if (!answer) co_return fail(AppError::JobError("Failed to receive response from queue"));
  co_return std::move(*answer);
}

runtime::Task<void> JobQueue::shutdown() {
  // Set before the message goes out, so a worker whose request is dropped by this shutdown already
  // logs it as expected.
  shared_->closing.store(true);
  QueueMessage message(ShutdownMessage{});
  // The message queues behind earlier ones, which are still handled. The result is ignored: false
  // means the queue has ended already. The wait covers the hand-over, not the end of the queue
  // task.
  co_await shared_->send(std::move(message));
  // Sends from here on fail at once; the queue task drops whatever is still buffered.
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
}

Status JobQueue::reset_retry_count(const std::string& job_id) {
  std::lock_guard lock(retry_mutex_);
  retry_counts_.erase(job_id);
  return {};
}

std::uint32_t JobQueue::retry_count(const std::string& job_id) const {
  std::lock_guard lock(retry_mutex_);
  auto it = retry_counts_.find(job_id);
  return it == retry_counts_.end() ? 0 : it->second;
}

void JobQueue::record_retry(const std::string& job_id, std::uint32_t count) {
  std::lock_guard lock(retry_mutex_);
  // A first use creates the entry with 0, which reads the same as no entry.
  auto& stored = retry_counts_[job_id];
  // The stored count can only rise here: recording 2 after 3 leaves 3. Going back takes
  // reset_retry_count.
  if (count > stored) stored = count;
}

// ---- JOB_QUEUE ----

JobQueueCell::JobQueueCell(Factory factory) : factory_(std::move(factory)) {
  if (!factory_)
    factory_ = []() -> runtime::Task<Result<std::shared_ptr<JobQueue>>> { co_return JobQueue::create(); };
}

std::shared_ptr<JobQueue> JobQueueCell::stored() const {
  std::lock_guard lock(mutex_);
  return queue_;
}

runtime::Task<Result<std::shared_ptr<JobQueue>>> JobQueueCell::init() {
  // Does not wait: a second start while one is running fails at once, and get() does the waiting
  // instead. The guard lives until this coroutine ends, so it spans the factory's whole run.
  auto starting = starting_.try_lock();
  if (!starting || stored()) co_return fail(AppError::JobError("Failed to initialize job queue"));
  {
    std::lock_guard lock(mutex_);
    // Clears the error of an earlier attempt, so a waiter is not handed a stale one if this
    // attempt ends without recording its own.
    failure_.reset();
  }
  // An exception of the factory leaves the cell unset and ends the waits with a generic error.
  auto make = factory_();
  auto made = co_await std::move(make);
  // Taken after the co_await, never across it. Being declared later than the starting guard it is
  // released first, so whoever then gets starting_ finds queue_ or failure_ already settled.
  std::lock_guard lock(mutex_);
  if (!made) {
    // Kept for callers in get() that did not run the factory themselves.
    failure_ = made.error();
    co_return fail(std::move(made).error());
  }
  queue_ = *made;
  co_return std::move(*made);
}

// Tries the stored queue, then a start of its own, then waits for a start already running. If its
// own start failed, starting_ is free again unless another caller took it, and the recorded error
// is returned below.
runtime::Task<Result<std::shared_ptr<JobQueue>>> JobQueueCell::get() {
  if (auto queue = stored()) co_return queue;
  logger()->debug("Job queue accessor: attempting lazy initialization");
  auto start = init();
  auto created = co_await std::move(start);
  if (created) {
    logger()->debug("Job queue accessor: lazy initialization succeeded");
    co_return std::move(*created);
  }
  logger()->warn("Job queue accessor: lazy init attempt returned error: {}, will fallback to wait", created.error().debug());
  // The starting task holds the lock until its start has ended.
  auto wait = starting_.try_lock_for(kStartWaitBound);
  auto ended = co_await std::move(wait);
  if (!ended)
    co_return fail(AppError::JobError(fmt::format("Job queue not initialized (timeout after {}s)",
                                                  std::chrono::seconds(kStartWaitBound).count())));
  // The lock was wanted just to learn that the start had ended; keeping it would make a new init()
  // fail.
  ended->release();
  std::lock_guard lock(mutex_);
  // Checked before the error, because a start by another caller may have succeeded after this
  // one's failed.
  if (queue_) {
    logger()->debug("Job queue accessor: queue became available during wait");
    co_return queue_;
  }
  if (failure_) co_return fail(*failure_);
  co_return fail(AppError::JobError("Job queue not initialized (its start failed)"));
}

namespace {

JobQueueCell& job_queue_cell() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive together.
  static JobQueueCell cell;
  return cell;
}

}  // namespace

runtime::Task<Result<std::shared_ptr<JobQueue>>> init_job_queue() {
  auto init = job_queue_cell().init();
  co_return co_await std::move(init);
}

runtime::Task<Result<std::shared_ptr<JobQueue>>> get_job_queue() {
  auto get = job_queue_cell().get();
  co_return co_await std::move(get);
}

}  // namespace vantrel::jobs
