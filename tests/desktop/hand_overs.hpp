#pragma once
// What the hand-over tests share: what the tries of later starts came to (a test waits on them),
// a start on a thread of its own, a primary that takes hand-overs on no event loop, the places of
// a test's starts, and a clock the test moves itself.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app_handle.hpp"
#include "headless/hang_guard.hpp"
#include "plugins/single_instance.hpp"

namespace vantrel::plugins {

using Acquired = Result<std::pair<SingleInstance::Role, std::shared_ptr<SingleInstance>>>;

// A name of this test run alone, so that a run of the real program or of another test does not meet it.
inline std::string test_identifier(const std::string& what) {
  return "vantrel-" + what + "-" + std::to_string(::getpid());
}

// The data folder `folder/data` and the socket folder `folder`, with a time limit for an ending
// instance that only guards against a hang.
inline InstancePlaces places_in(const std::filesystem::path& folder,
                                std::chrono::milliseconds ending_wait = test_support::kHangGuard) {
  InstancePlaces p;
  p.data_folder = (folder / "data").string();
  p.socket_folder = folder.string();
  p.ending_wait = ending_wait;
  return p;
}

// Takes the hand-overs of further starts until the instance stops (on no event loop: what was
// handed over goes nowhere).
inline std::shared_ptr<SingleInstancePlugin> serve(const std::shared_ptr<SingleInstance>& instance) {
  auto plugin = std::make_shared<SingleInstancePlugin>(instance, nullptr);
  EXPECT_TRUE(plugin->setup(framework::AppHandle{}));
  return plugin;
}

// A start on its own thread; its outcome once it has one.
class Start {
 public:
  Start(std::string id, InstancePlaces places, std::vector<std::string> args = {"vantrel", "--later"})
      : thread_([this, id = std::move(id), places = std::move(places), args = std::move(args)] {
          auto got = SingleInstance::acquire(id, args, "/", places);
          std::lock_guard lock(m_);
          got_.emplace(std::move(got));
          ended_.notify_all();
        }) {}
  ~Start() {
    if (thread_.joinable()) thread_.join();
  }
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;
  bool ended() {
    std::lock_guard lock(m_);
    return got_.has_value();
  }
  // Waits for the outcome up to the hang guard; false only after a hang.
  bool wait_ended() {
    std::unique_lock lock(m_);
    return ended_.wait_for(lock, test_support::kHangGuard, [&] { return got_.has_value(); });
  }
  Acquired outcome() {
    thread_.join();
    return std::move(*got_);
  }

 private:
  std::mutex m_;
  std::condition_variable ended_;
  std::optional<Acquired> got_;
  std::thread thread_;
};

// A clock that stands still until the test moves it, for the bounds of `InstancePlaces`: a start
// can end at its bound only once the test has moved the clock there, and a start that would
// wait past its bound never ends while the clock stands at it. It knows the threads that have
// read it (a start reads it first to set its deadlines).
class ManualClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  void advance(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(m_);
    now_ += by;
  }
  // The places' clock; this must outlive every start that uses it.
  std::function<time_point()> reader() {
    return [this] {
      std::lock_guard lock(m_);
      if (std::find(readers_.begin(), readers_.end(), std::this_thread::get_id()) == readers_.end()) {
        readers_.push_back(std::this_thread::get_id());
        read_.notify_all();
      }
      return now_;
    };
  }
  // Waits until `threads` threads have read the clock (false only after a hang).
  bool wait_for_readers(std::size_t threads) {
    std::unique_lock lock(m_);
    return read_.wait_for(lock, test_support::kHangGuard, [&] { return readers_.size() >= threads; });
  }

 private:
  std::mutex m_;
  std::condition_variable read_;
  time_point now_ = std::chrono::steady_clock::now();
  std::vector<std::thread::id> readers_;
};

class HandOvers {
 public:
  using HandOver = SingleInstance::HandOver;
  HandOvers() {
    SingleInstance::set_hand_over_hook([this](HandOver outcome) {
      std::lock_guard lock(m_);
      seen_.push_back(outcome);
      by_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    });
  }
  HandOvers(const HandOvers&) = delete;
  HandOvers& operator=(const HandOvers&) = delete;
  ~HandOvers() { SingleInstance::set_hand_over_hook({}); }
  // Waits until `outcome` has come `times` times (false only after a hang).
  bool wait_for(HandOver outcome, int times) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, test_support::kHangGuard,
                             [&] { return std::count(seen_.begin(), seen_.end(), outcome) >= times; });
  }
  // Waits until `starts` starts (each on a thread of its own) have each come to `outcome` at
  // least once (false only after a hang).
  bool wait_for_each(HandOver outcome, std::size_t starts) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, test_support::kHangGuard, [&] {
      std::vector<std::thread::id> threads;
      for (std::size_t i = 0; i < seen_.size(); ++i)
        if (seen_[i] == outcome && std::find(threads.begin(), threads.end(), by_[i]) == threads.end())
          threads.push_back(by_[i]);
      return threads.size() >= starts;
    });
  }
  // The tries so far.
  std::size_t count() {
    std::lock_guard lock(m_);
    return seen_.size();
  }
  // The first try's outcome, once there is one.
  std::optional<HandOver> first() {
    std::unique_lock lock(m_);
    if (!changed_.wait_for(lock, test_support::kHangGuard, [&] { return !seen_.empty(); })) return std::nullopt;
    return seen_.front();
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<HandOver> seen_;
  std::vector<std::thread::id> by_;  // the thread of each try
};

}  // namespace vantrel::plugins
