// A command's round trip as the page makes it, beside a minimal loop thread, in the same run.
//
// Vantrel: the caller hands the invocation to the backend's loop thread (the headless backend,
// which delivers it exactly as the web view's bridge does), the framework checks its source and
// hands it to the command table, the async row runs on the runtime with one step on the pool for
// blocking work (the shape of a command that reads the database), and the answer goes back
// through the loop thread to the caller (as the bridge posts it to the main loop).
// Baseline: a minimal loop thread (a locked queue and a condition variable) that gets the same
// call, decodes the same argument, runs the same work inline and answers the caller.
//
// For 1 and 8 concurrent callers: rounds of both, interleaved; the mean latency of a call (the
// median over rounds) and the voluntary context switches (a thread that waits) of the process per call. Prints
//   measure <name> <vantrel> <baseline> <ratio>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatch.hpp"
#include "commands/command_rows.hpp"
#include "framework/builder.hpp"
#include "framework/headless/headless_backend.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

// One caller's wait for its answer.
class Latch {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_one();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The work of the command: the same in both.
std::string work(const std::string& text) { return text + "!"; }

// ---- the baseline: a minimal loop thread ----
class MinimalLoop {
 public:
  MinimalLoop() : thread_([this] { run(); }) {}
  ~MinimalLoop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// ---- one measured round ----
struct Round {
  double mean_us = 0;
  double switches_per_call = 0;
};

// The voluntary context switches (waits) of every thread of the process, summed by thread name.
std::map<std::string, long> switches_by_thread() {
  std::map<std::string, long> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream status(task.path() / "status");
    long total = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:"))
        total += std::atol(line.substr(line.find(':') + 1).c_str());
    }
    out[name] += total;
  }
  return out;
}

long context_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// Runs `callers` threads that each make `calls` calls through `call` (which answers by opening the
// latch it is given) and returns the mean latency.
Round measure(int callers, int calls, const std::function<void(int caller, Latch&)>& call) {
  std::vector<double> sums(static_cast<std::size_t>(callers), 0.0);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  const long switches_before = context_switches();
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      Latch latch;
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      double sum = 0;
      for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        call(c, latch);
        latch.wait();
        sum += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      }
      sums[static_cast<std::size_t>(c)] = sum;
    });
  }
  while (ready.load() < callers) std::this_thread::yield();
  go.store(true);
  for (auto& t : threads) t.join();
  const long switches = context_switches() - switches_before;
  double total = 0;
  for (double s : sums) total += s;
  const double n = static_cast<double>(callers) * calls;
  return Round{total / n, static_cast<double>(switches) / n};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  int calls = 400;
  if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));
  if (argc > 2) calls = std::max(1, std::atoi(argv[2]));

  // The command table with one async row of the program's usual shape.
  using namespace commands;
  using namespace commands::rows;
  std::vector<CommandRow> rows_list;
  rows_list.push_back(row<Mode::async, ErrorForm::serializable>(
      "bench_echo_command", params(arg<std::string>("text")),
      [](std::string text) -> runtime::Task<Result<std::string>> {
        auto step = [text] { return work(text); };
        co_return co_await runtime::blocking(std::move(step));
      }));
  rows_list.push_back(row<Mode::async, ErrorForm::serializable>(
      "bench_plain_command", params(arg<std::string>("text")),
      [](std::string text) -> runtime::Task<Result<std::string>> { co_return work(text); }));
  auto table = CommandTable::build(std::move(rows_list));
  if (!table) {
    std::fprintf(stderr, "%s\n", table.error().display().c_str());
    return 1;
  }

  framework::Builder builder;
  builder.invoke_handler((*table)->handler());
  auto backend = std::make_shared<framework::headless::HeadlessBackend>();
  framework::RunContext context;
  context.identifier = "com.vantrel.bench";
  framework::WindowSpec main_window;
  main_window.label = "main";
  context.windows.push_back(main_window);
  context.access_check = framework::allow_all_plugin_calls();
  std::thread app([&] { (void)builder.run(std::move(context), backend); });
  if (!backend->wait_until_ready(std::chrono::seconds(30))) {
    std::fprintf(stderr, "the headless application did not start\n");
    backend->exit(1);
    app.join();
    return 1;
  }

  const nlohmann::json payload = {{"text", "hello"}};
  std::atomic<long> wrong{0};
  auto call_of = [&](const char* command) {
    return [&, command](int, Latch& latch) {
    backend->invoke("main", command, framework::InvokeBody::from_json(payload), {},
                    [&, weak = std::weak_ptr(backend), latch_ptr = &latch](const framework::headless::ReplyRecord& r) {
                      if (!r.ok || r.value != "\"hello!\"") wrong.fetch_add(1);
                      // The answer's way back to the page: through the loop thread.
                      if (auto b = weak.lock()) b->post([latch_ptr] { latch_ptr->open(); });
                    });
    };
  };
  auto vantrel_call = call_of("bench_echo_command");
  auto plain_call = call_of("bench_plain_command");
  MinimalLoop loop;
  auto baseline_call = [&](int, Latch& latch) {
    auto body = framework::InvokeBody::from_json(payload);
    loop.post([&wrong, body, latch_ptr = &latch] {
      const auto& args = body.json();
      const std::string answer = nlohmann::json(work(args.at("text").get<std::string>())).dump();
      if (answer != "\"hello!\"") wrong.fetch_add(1);
      latch_ptr->open();
    });
  };

  // Warm both paths (threads started, pools filled).
  measure(8, 50, vantrel_call);
  measure(8, 50, baseline_call);

  // Where one caller's calls switch, by thread (an information line).
  {
    const auto before = switches_by_thread();
    const int n = 300;
    measure(1, n, vantrel_call);
    const auto after = switches_by_thread();
    std::printf("dispatch: context switches per call of 1 caller by thread:");
    for (const auto& [name, count] : after) {
      const auto it = before.find(name);
      const long delta = count - (it == before.end() ? 0 : it->second);
      if (delta > n / 10) std::printf(" %s %.2f", name.c_str(), static_cast<double>(delta) / n);
    }
    std::printf(" (callers' threads end with their round and are not listed)\n");
  }

  const unsigned cores = std::thread::hardware_concurrency();
  std::printf("dispatch: %d rounds of %d calls per caller, %u hardware threads\n", rounds, calls, cores);
  for (int callers : {1, 8}) {
    std::vector<double> ours, base, ours_cs, base_cs;
    for (int r = 0; r < rounds; ++r) {
      const Round a = measure(callers, calls, vantrel_call);
      const Round b = measure(callers, calls, baseline_call);
      ours.push_back(a.mean_us);
      base.push_back(b.mean_us);
      ours_cs.push_back(a.switches_per_call);
      base_cs.push_back(b.switches_per_call);
    }
    const double o = median(ours), b = median(base);
    const double oc = median(ours_cs), bc = median(base_cs);
    std::printf("measure dispatch_%d_caller%s_mean_us %.1f %.1f %.2f\n", callers, callers == 1 ? "" : "s", o, b, o / b);
    std::printf("measure dispatch_%d_caller%s_context_switches_per_call %.2f %.2f %.2f\n", callers,
                callers == 1 ? "" : "s", oc, bc, bc > 0 ? oc / bc : 0.0);
  }

  // The split: the same row without its step on the pool for blocking work (the dispatcher, the
  // runtime's queue and the way back alone).
  {
    std::vector<double> ours, base;
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(measure(8, calls, plain_call).mean_us);
      base.push_back(measure(8, calls, baseline_call).mean_us);
    }
    const double o = median(ours), b = median(base);
    std::printf("measure dispatch_8_callers_without_blocking_step_mean_us %.1f %.1f %.2f\n", o, b, o / b);
  }

  backend->exit(0);
  app.join();
  // A runtime thread still busy at the bound is a fault of the code measured: no static
  // destructor may run beside it.
  if (!runtime::shutdown(runtime::kShutdownBound)) {
    std::fprintf(stderr, "a runtime thread was still busy at the shutdown's bound\n");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (wrong.load() != 0) {
    std::fprintf(stderr, "%ld answers were wrong\n", wrong.load());
    return 1;
  }
  return 0;
}
