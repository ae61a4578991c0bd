#pragma once
// A fresh job system over a real database: the queue on a clock the test moves, an empty
// registry, the core services registered in a headless application, and a scripted processor.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "job_test_support.hpp"
#include "jobs/job_context.hpp"
#include "jobs/job_processor.hpp"
#include "runtime/sync.hpp"
#include "utils/file_lock_manager.hpp"

namespace vantrel::jobs::testing {

inline constexpr const char* kTextMetadata =
    R"({"jobPayloadForWorker":{"type":"TextImprovement","data":{"textToImprove":"t","originalTranscriptionJobId":null}},"taskData":{}})";

// A processor whose run is scripted by its fields.
class FakeProcessor : public JobProcessor {
 public:
  explicit FakeProcessor(std::string name, std::optional<models::TaskType> accepts = std::nullopt)
      : name_(std::move(name)), accepts_(accepts) {}

  std::string_view name() const override { return name_; }
  bool can_handle(const Job& job) const override { return !accepts_ || job.task_type == *accepts_; }

  runtime::Task<Result<JobProcessResult>> process(Job job, framework::AppHandle) override {
    ++started;
    ++running;
    struct Leave {
      FakeProcessor* p;
      ~Leave() {
        --p->running;
        ++p->finished;
      }
    } leave{this};
    if (gate) {
      auto pass = co_await gate->lock();  // waits while the test holds the gate
      pass.release();
    }
    if (sleep) co_await runtime::sleep_for(*sleep);
    if (error) co_return fail(*error);
    JobProcessResult out = result;
    out.job_id = job.id;
    co_return out;
  }

  JobProcessResult result;
  std::optional<AppError> error;
  std::optional<runtime::Duration> sleep;
  std::shared_ptr<runtime::AsyncMutex> gate;  // runs wait here while the test holds it
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  std::atomic<int> finished{0};

 private:
  std::string name_;
  std::optional<models::TaskType> accepts_;
};

class JobSystemTest : public JobDatabase {
 protected:
  void SetUp() override {
    JobDatabase::SetUp();
    shared_repo = std::make_shared<BackgroundJobRepository>(app.handle(), db.pool);
    system = make_system();
  }
  void TearDown() override {
    runtime::set_time_scale(1.0);
    system.reset();
  }

  JobSystemPtr make_system() {
    auto now = clock_ms;
    auto s = std::make_shared<JobSystem>();
    s->queue = JobQueue::create([now] { return now->load(); });
    s->registry = std::make_shared<JobRegistry>();
    return s;
  }

  // Everything the job system waits for at start.
  void register_core_services() {
    auto h = app.handle();
    h.manage(db.pool);
    h.manage(shared_repo);
    h.manage(std::make_shared<db_utils::SessionRepository>(db.pool));
    h.manage(db.settings);
    h.manage(utils::FileLockManager::create());
  }

  void add_processor(std::shared_ptr<JobProcessor> processor) { run(system->registry->register_processor(std::move(processor))); }

  // A queued row and its job in the queue.
  void queue_job(const std::string& id, std::optional<std::string> metadata = std::string(kTextMetadata)) {
    insert_job(id, "queued", metadata);
    auto row = run(shared_repo->get_job_by_id(id));
    ASSERT_TRUE(row && *row);
    auto job = convert_db_job_to_job(**row);
    ASSERT_TRUE(job.has_value()) << job.error().display();
    auto queued = run(system->queue->enqueue(std::move(*job), JobPriority::Normal));
    ASSERT_TRUE(queued.has_value());
  }

  std::shared_ptr<std::atomic<std::int64_t>> clock_ms = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
  std::shared_ptr<BackgroundJobRepository> shared_repo;
  JobSystemPtr system;
};

}  // namespace vantrel::jobs::testing
