// The hand-over of one answer between work on another thread and a caller that gives up at its
// bound. Each case decides the order itself: the work waits at a gate until the caller has given
// up, or has answered before the caller looks, or is stopped half-way through its hand-over while
// the caller's bound passes. A bound of zero makes the caller give up at once whenever the answer
// is not there; no case waits for a bound to pass on the clock. Every case runs with the caller
// on a thread and as a task.

#include "runtime/rendezvous.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "headless/gate.hpp"
#include "runtime/timeout.hpp"
#include "test_util.hpp"

namespace vantrel::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually_blocking;
using test_support::Gate;
using test_support::kHangGuard;

enum class Caller { thread, task };
void PrintTo(Caller caller, std::ostream* out) { *out << (caller == Caller::thread ? "a thread" : "a task"); }

std::optional<int> wait(Caller caller, Rendezvous<int>& rendezvous, Duration bound) {
  if (caller == Caller::thread) return rendezvous.wait_for(bound);
  return block_on(rendezvous.wait_within(bound));
}

// What the late path and the give-up hook saw, in order.
struct Paths {
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return seen;
  }
  Rendezvous<int> rendezvous(std::shared_ptr<int> held_by_late = {}) {
    return Rendezvous<int>([this, held_by_late](int late) { add("late " + std::to_string(late)); },
                           [this] { add("gave up"); });
  }
};

// Holds whoever destroys it at a gate: the late path of a rendezvous, destroyed while its answer
// is handed over, stops that hand-over half-way.
struct HoldOnDestruction {
  Gate* gate;
  ~HoldOnDestruction() { gate->pass(); }
};

class RendezvousRace : public ::testing::TestWithParam<Caller> {};

INSTANTIATE_TEST_SUITE_P(Callers, RendezvousRace, ::testing::Values(Caller::thread, Caller::task),
                         [](const auto& info) { return info.param == Caller::thread ? "Thread" : "Task"; });

// The work ends first: its value is the caller's, nothing goes to the late path, and what the
// work and the late path held is gone by the time the caller hears.
TEST_P(RendezvousRace, AnAnswerBeforeTheBoundIsTheCallers) {
  Paths paths;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  auto rendezvous = paths.rendezvous(held);
  Gate work_may_end;
  std::thread worker([rendezvous, &work_may_end, held = std::move(held)]() mutable {
    rendezvous.run(
        [&work_may_end, held = std::move(held)] {
          work_may_end.pass();
          return 7;
        },
        [](std::string_view) { return -1; });
  });
  EXPECT_TRUE(work_may_end.wait_reached());
  EXPECT_FALSE(rendezvous.abandoned());
  work_may_end.open();
  const auto answered = wait(GetParam(), rendezvous, kHangGuard);
  EXPECT_TRUE(watch.expired()) << "the work or the late path still held what they captured";
  worker.join();
  EXPECT_EQ(answered, 7);
  EXPECT_FALSE(rendezvous.abandoned());
  EXPECT_TRUE(paths.snapshot().empty());
}

// The caller gives up while the work still runs: the work's value goes to the late path, after
// the give-up hook; the work can tell that nobody waits.
TEST_P(RendezvousRace, AValueAfterTheCallerGaveUpGoesToTheLatePath) {
  Paths paths;
  auto rendezvous = paths.rendezvous();
  Gate work_may_end;
  std::thread worker([rendezvous, &work_may_end]() mutable {
    work_may_end.pass();
    rendezvous.answer(8);
  });
  EXPECT_TRUE(work_may_end.wait_reached());
  EXPECT_EQ(wait(GetParam(), rendezvous, 0s), std::nullopt);
  EXPECT_TRUE(rendezvous.abandoned());
  EXPECT_EQ(paths.snapshot(), std::vector<std::string>{"gave up"});
  work_may_end.open();
  worker.join();
  EXPECT_EQ(paths.snapshot(), (std::vector<std::string>{"gave up", "late 8"}));
}

// The answer is there when the caller looks, its bound already past: the caller takes it.
TEST_P(RendezvousRace, AnAnswerThatCameAsTheBoundPassedIsTheCallers) {
  Paths paths;
  auto rendezvous = paths.rendezvous();
  std::thread([rendezvous]() mutable { rendezvous.answer(9); }).join();
  EXPECT_EQ(wait(GetParam(), rendezvous, 0s), 9);
  EXPECT_TRUE(paths.snapshot().empty());
}

// The bound passes while the answer is half-way through its hand-over (the work has ended, the
// late path it no longer needs is being let go): the caller waits for it and takes it, and the
// late path hears nothing.
TEST_P(RendezvousRace, AnAnswerHalfWayThroughItsHandOverAtTheBoundIsTheCallers) {
  Gate hand_over;
  std::atomic<bool> late_called{false};
  std::shared_ptr<HoldOnDestruction> hold(new HoldOnDestruction{&hand_over});
  Rendezvous<int> rendezvous([hold = std::move(hold), &late_called](int) { late_called = true; });
  std::thread worker([rendezvous]() mutable { rendezvous.answer(10); });
  EXPECT_TRUE(hand_over.wait_reached());
  std::optional<std::optional<int>> answered;
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    answered.emplace(wait(GetParam(), rendezvous, 0s));
    returned = true;
  });
  // The caller's bound passes while the hand-over is held: it waits for the answer (or, wrongly,
  // has returned without it) before the hand-over goes on.
  EXPECT_TRUE(eventually_blocking([&] { return returned || rendezvous.waited_for_hand_over(); }));
  hand_over.open();
  caller.join();
  worker.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, 10);
  EXPECT_FALSE(rendezvous.abandoned());
  EXPECT_FALSE(late_called);
}

TEST(Rendezvous, AnExceptionOfTheWorkIsAnsweredAsTheCallerSaid) {
  struct Case {
    std::function<int()> work;
    std::string what;
  };
  for (const Case& c : {Case{[]() -> int { throw std::runtime_error("no display"); }, "no display"},
                        Case{[]() -> int { throw 42; }, "unknown exception"}}) {
    SCOPED_TRACE(c.what);
    Rendezvous<int> rendezvous;
    std::string heard;
    auto on_exception = [&](std::string_view what) {
      heard = what;
      return -1;
    };
    std::thread([&] { rendezvous.run(c.work, on_exception); }).join();
    EXPECT_EQ(rendezvous.wait_for(0s), -1);
    EXPECT_EQ(heard, c.what);
  }
}

// A task whose wait is cancelled (here by a bound around it) has gone as well.
TEST(Rendezvous, ACancelledTaskHasGivenUp) {
  Paths paths;
  auto rendezvous = paths.rendezvous();
  const auto waited = block_on(with_timeout(0s, rendezvous.wait_within(kHangGuard)));
  EXPECT_EQ(waited, std::nullopt);
  EXPECT_TRUE(rendezvous.abandoned());
  std::thread([rendezvous]() mutable { rendezvous.answer(11); }).join();
  EXPECT_EQ(paths.snapshot(), (std::vector<std::string>{"gave up", "late 11"}));
}

// Without a late path the value of work whose caller has gone is dropped there.
TEST(Rendezvous, WithoutALatePathTheValueIsDropped) {
  auto value = std::make_shared<int>(12);
  std::weak_ptr<int> watch = value;
  Rendezvous<std::shared_ptr<int>> rendezvous;
  EXPECT_EQ(rendezvous.wait_for(0s), std::nullopt);
  std::thread([rendezvous, value = std::move(value)]() mutable { rendezvous.answer(std::move(value)); }).join();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vantrel::runtime
