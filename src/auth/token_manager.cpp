#include "auth/token_manager.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/chrono.h>
#include <fmt/core.h>

#include "auth/token_persistence.hpp"
#include "runtime/log.hpp"
#include "runtime/timeout.hpp"

namespace vantrel::auth {

namespace {

const log::Logger* logger() { return log::get("app::auth::token_manager"); }

// The result of one keychain job, awaited with a bound.
struct Outcome {
  explicit Outcome() : notifier(runtime::executor(), 1) {}

  void complete(Status status) {
    {
      std::lock_guard lock(mutex);
      result = std::move(status);
    }
    notifier.try_send(boost::system::error_code{});
  }

  std::mutex mutex;
  std::optional<Status> result;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> notifier;
};

runtime::Task<Status> wait_for(std::shared_ptr<Outcome> outcome) {
  for (;;) {
    {
      std::lock_guard lock(outcome->mutex);
      if (outcome->result) co_return *outcome->result;
    }
    co_await outcome->notifier.async_receive(boost::asio::use_awaitable);
  }
}

}  // namespace

// Keychain jobs, run one at a time in the order they were queued, on the blocking pool.
struct TokenManager::PersistQueue : std::enable_shared_from_this<PersistQueue> {
  void push(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
      if (draining) return;
      draining = true;
    }
    runtime::spawn(run_drain(shared_from_this()), "token-persistence");
  }

  // A plain coroutine function: its parameter lives in the frame, not in a lambda's captures.
  static runtime::Task<void> run_drain(std::shared_ptr<PersistQueue> self) {
    // Named before the co_await: g++ 12 destroys a temporary argument of a coroutine template
    // twice when it is created inside the co_await expression.
    auto job = [self] { self->drain(); };
    co_await runtime::blocking(std::move(job));
  }

  void drain() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex);
        if (jobs.empty()) {
          draining = false;
          return;
        }
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool draining = false;
};

TokenManager::TokenManager(std::shared_ptr<platform::Keychain> keychain, Limits limits)
    : keychain_(std::move(keychain)), limits_(limits), queue_(std::make_shared<PersistQueue>()) {
  logger()->info("TokenManager initialized");
}

TokenManager::~TokenManager() = default;

std::shared_ptr<TokenManager> TokenManager::create() {
  return std::make_shared<TokenManager>(platform::system_keychain());
}

runtime::Task<Result<std::optional<std::string>>> TokenManager::get() const {
  auto guard = co_await lock_.try_read_for(limits_.memory_wait);
  if (!guard) {
    logger()->error("Timeout getting token from TokenManager");
    co_return fail(AppError::StorageError("Timeout getting token from TokenManager"));
  }
  co_return token_;
}

runtime::Task<Status> TokenManager::set(std::optional<std::string> token) {
  auto outcome = std::make_shared<Outcome>();
  {
    auto guard = co_await lock_.try_write_for(limits_.memory_wait);
    if (!guard) {
      logger()->error("Timeout setting token in memory cache (5s limit exceeded)");
      co_return fail(AppError::StorageError("Timeout updating token in memory"));
    }
    token_ = token;
    ++generation_;
    if (token)
      logger()->debug("TokenManager: Token set in memory cache");
    else
      logger()->debug("TokenManager: Token cleared from memory cache");
    // Queued while the memory value is still ours, so keychain writes follow the memory order.
    // The job itself runs later, off the lock.
    queue_->push([keychain = keychain_, token = std::move(token), outcome]() mutable {
      outcome->complete(save_token(*keychain, token));
    });
  }
  auto started = std::chrono::steady_clock::now();
  auto result = co_await runtime::with_timeout(limits_.keychain_wait, wait_for(outcome));
  if (!result) {
    logger()->error("Timeout persisting token to {} (10s limit exceeded)", kStorageName);
    co_return fail(AppError::StorageError(fmt::format("Timeout persisting token to {}", kStorageName)));
  }
  std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  logger()->debug("TokenManager: Token persisted to {} in {:.3}", kStorageName, elapsed);
  co_return std::move(*result);
}

runtime::Task<Status> TokenManager::init() {
  logger()->info("Initializing TokenManager and loading token from {}", kStorageName);
  std::uint64_t generation = 0;
  {
    auto guard = co_await lock_.read();
    generation = generation_;
  }
  auto read = [keychain = keychain_] { return load_token(*keychain); };  // named: see run_drain
  auto bounded = runtime::with_timeout(limits_.keychain_read_wait, runtime::blocking(std::move(read)));
  auto answer = co_await std::move(bounded);
  if (!answer)
    co_return fail(AppError::StorageError(fmt::format("Timeout reading token from keychain after {}",
                                                      std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          limits_.keychain_read_wait))));
  auto loaded = std::move(*answer);
  if (!loaded) co_return fail(loaded.error());
  if (*loaded) {
    logger()->debug("Found stored token in {}, loading into memory", kStorageName);
    auto guard = co_await lock_.write();
    // A token set while the keychain was being read is newer than what was read.
    if (generation_ == generation) token_ = std::move(*loaded);
  } else {
    logger()->debug("No token found in {}", kStorageName);
  }
  logger()->debug("TokenManager initialized");
  co_return Status{};
}

std::string token_fingerprint(std::string_view token) {
  // FNV-1a, 32 bits: enough to tell two tokens apart in a log, useless for recovering one.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : token) {
    h ^= c;
    h *= 16777619u;
  }
  return fmt::format("len={} fp={:08x}", token.size(), h);
}

}  // namespace vantrel::auth
