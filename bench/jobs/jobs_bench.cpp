// 1,000 jobs queued and carried to "completed" by the job system (the queue, the eight workers,
// the dispatcher's status writes, a processor that completes at once), beside the floor of the
// same rows written directly: one insert and three updates (preparing, running, completed) per
// job on a connection with the pool's pragmas (WAL, synchronous NORMAL, foreign keys, busy time-out).
// Each run gets fresh databases; the pairs are interleaved and the medians printed:
//   measure <name> <vantrel> <baseline> <ratio>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db_utils/database_startup.hpp"
#include "framework/builder.hpp"
#include "jobs/background_job_repository.hpp"
#include "jobs/job_context.hpp"
#include "jobs/job_model.hpp"
#include "jobs/job_processor.hpp"
#include "jobs/job_queue.hpp"
#include "jobs/job_registry.hpp"
#include "jobs/job_system.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "headless/temp_dir.hpp"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kMetadata =
    R"({"jobPayloadForWorker":{"type":"TextImprovement","data":{"textToImprove":"t","originalTranscriptionJobId":null}},"taskData":{}})";
constexpr const char* kInsert =
    "INSERT INTO background_jobs (id, session_id, task_type, status, prompt, metadata, created_at) "
    "VALUES (?, 's1', 'text_improvement', 'queued', 'prompt', ?, ?)";


class CompletingProcessor : public jobs::JobProcessor {
 public:
  std::string_view name() const override { return "bench"; }
  bool can_handle(const jobs::Job&) const override { return true; }
  runtime::Task<Result<jobs::JobProcessResult>> process(jobs::Job job, framework::AppHandle) override {
    jobs::JobProcessResult out;
    out.job_id = job.id;
    out.status = models::JobStatus::Completed;
    out.response = jobs::JobResultData{std::string("done")};
    co_return out;
  }
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A fresh database with the schema and one session, through the program's own start.
db_utils::DatabaseServices fresh_database(const fs::path& dir) {
  db_utils::DatabaseStartOptions options;
  options.data_dir = dir;
  auto services = runtime::block_on(db_utils::initialize_database_light(options));
  if (!services) {
    std::fprintf(stderr, "database: %s\n", services.error().display().c_str());
    std::exit(1);
  }
  SQLite::Database conn(services->db_path.string(), SQLite::OPEN_READWRITE);
  conn.exec("INSERT INTO sessions (id, name, project_directory, project_hash, created_at, updated_at) "
            "VALUES ('s1', 'Session', '/p', 'h', 0, 0)");
  return std::move(*services);
}

// The job system: rows inserted "queued" and handed to the queue; the time until every row reads
// "completed".
double run_job_system(int count) {
  test_support::TempFolder dir;
  auto db = fresh_database(dir.path());
  framework::Builder builder;
  framework::AppHandle app = builder.handle();
  auto repo = std::make_shared<jobs::BackgroundJobRepository>(app, db.pool);
  app.manage(repo);
  auto system = std::make_shared<jobs::JobSystem>();
  system->queue = jobs::JobQueue::create();
  system->registry = std::make_shared<jobs::JobRegistry>();
  runtime::block_on(system->registry->register_processor(std::make_shared<CompletingProcessor>()));
  if (!runtime::block_on(jobs::start_job_worker(system, app))) std::exit(1);

  SQLite::Database conn(db.db_path.string(), SQLite::OPEN_READWRITE);
  conn.setBusyTimeout(30000);
  SQLite::Statement insert(conn, kInsert);
  SQLite::Statement done(conn, "SELECT COUNT(*) FROM background_jobs WHERE status = 'completed'");
  const auto start = Clock::now();
  // The rows first (as the direct floor writes them), so this connection's writes do not wait on
  // the workers' ones; then every job is read back and handed to the queue.
  for (int i = 0; i < count; ++i) {
    insert.bind(1, "job-" + std::to_string(i));
    insert.bind(2, kMetadata);
    insert.bind(3, static_cast<std::int64_t>(1'700'000'000'000 + i));
    insert.exec();
    insert.reset();
  }
  for (int i = 0; i < count; ++i) {
    const std::string id = "job-" + std::to_string(i);
    auto row = runtime::block_on(repo->get_job_by_id(id));
    if (!row || !*row) std::exit(1);
    auto job = jobs::convert_db_job_to_job(**row);
    if (!job) std::exit(1);
    if (!runtime::block_on(system->queue->enqueue(std::move(*job), jobs::JobPriority::Normal))) std::exit(1);
  }
  const auto deadline = start + std::chrono::seconds(600);
  for (;;) {
    done.executeStep();
    const int completed = done.getColumn(0).getInt();
    done.reset();
    if (completed >= count) break;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "jobs: only %d of %d completed within 600 s\n", completed, count);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double seconds = seconds_since(start);
  runtime::block_on(system->queue->shutdown());
  return seconds;
}

// The floor: the same rows written directly, one insert and three updates each.
double run_direct(int count) {
  test_support::TempFolder dir;
  auto db = fresh_database(dir.path());
  db.pool.reset();
  SQLite::Database conn(db.db_path.string(), SQLite::OPEN_READWRITE);
  conn.exec("PRAGMA foreign_keys = ON");
  conn.exec("PRAGMA journal_mode = WAL");
  conn.exec("PRAGMA busy_timeout = 30000");
  conn.exec("PRAGMA synchronous = NORMAL");
  SQLite::Statement insert(conn, kInsert);
  SQLite::Statement update(conn, "UPDATE background_jobs SET status = ?, updated_at = ? WHERE id = ?");
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string id = "job-" + std::to_string(i);
    insert.bind(1, id);
    insert.bind(2, kMetadata);
    insert.bind(3, static_cast<std::int64_t>(1'700'000'000'000 + i));
    insert.exec();
    insert.reset();
    for (const char* status : {"preparing", "running", "completed"}) {
      update.bind(1, status);
      update.bind(2, static_cast<std::int64_t>(1'700'000'000'000 + i));
      update.bind(3, id);
      update.exec();
      update.reset();
    }
  }
  return seconds_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int count = 1000;
  int runs = 3;
  if (argc > 1) count = std::max(1, std::atoi(argv[1]));
  if (argc > 2) runs = std::max(1, std::atoi(argv[2]));
  std::vector<double> ours, direct;
  for (int r = 0; r < runs; ++r) {
    ours.push_back(run_job_system(count));
    direct.push_back(run_direct(count));
    std::printf("jobs: run %d: job system %.3f s, direct %.3f s\n", r + 1, ours.back(), direct.back());
  }
  const double o = median(ours), d = median(direct);
  std::printf("measure jobs_%d_queued_to_completed_s %.3f %.3f %.2f\n", count, o, d, o / d);
  // A runtime thread still busy at the bound is a fault of the code measured: no static
  // destructor may run beside it.
  if (!runtime::shutdown(runtime::kShutdownBound)) {
    std::fprintf(stderr, "a runtime thread was still busy at the shutdown's bound\n");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return 0;
}
