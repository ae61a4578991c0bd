/*
 * Checks the write locks that guard file paths. A path is first turned into a key, so that
 * different spellings of one file meet at one lock; the manager then keeps an entry per key until
 * the guard goes away. The tests follow that life: keys, a waiter that gets its turn after a drop,
 * a cancelled wait, pairs taken in opposite orders, and the process-wide manager. The count of
 * active entries shows whether anything was left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/runtime.hpp"
#include "temp_tree.hpp"
#include "utils/file_lock_manager.hpp"
#include "headless/hang_guard.hpp"

using namespace vantrel::utils;
using namespace std::chrono_literals;
namespace rt = vantrel::runtime;
using vantrel::test::TempTree;

namespace {

// On an error the calling test fails and the key is empty, so the comparison that follows still
// runs.
std::string key(const std::string& p) {
  auto k = normalize_path_for_lock_blocking(p);
  EXPECT_TRUE(k) << p;
  return k ? *k : "";
}

TEST(FileLockKey, Table) {
  TempTree t;
  t.file("d/f.txt");
  t.link("ln", t.path("d/f.txt"));
  t.link("dl", t.path("d"));
  // The current directory belongs to the whole process, so it is changed only for the two relative
  // spellings and put back before the other cases.
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(t.path("d"));
  EXPECT_EQ(key("f.txt"), t.path("d/f.txt"));           // relative and absolute: one key
  EXPECT_EQ(key("./f.txt"), t.path("d/f.txt"));
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(key(t.path("ln")), t.path("d/f.txt"));      // a link and its target
  EXPECT_EQ(key(t.path("dl/new.txt")), t.path("d/new.txt"));  // missing file through a linked folder
  EXPECT_EQ(key(t.path("d/f.txt/")), t.path("d/f.txt"));      // trailing separator
  // Missing folder: the literal spelling, so a ".." makes a different key.
  EXPECT_EQ(key(t.path("m") + "//x/./f"), t.path("m/x/f"));
  EXPECT_NE(key(t.path("m/missing/../missing/f")), key(t.path("m/missing/f")));
}

TEST(FileLockManager, ReadModeIsRefusedAndInsertsNothing) {
  auto m = FileLockManager::create();
  auto r = rt::block_on(m->acquire("/tmp/whatever", LockMode::Read));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "File lock error: FileLockManager only supports write locks");
  EXPECT_EQ(m->active_count(), 0u);
}

TEST(FileLockManager, WaiterIsGrantedAfterDropAndEntriesAreOwnOnly) {
  TempTree t;
  auto m = FileLockManager::create();
  auto path = t.file("f.txt");
  auto first = rt::block_on(m->acquire(path, LockMode::Write));
  ASSERT_TRUE(first);
  // The id is UUID text: 8 digits, a dash, 4 digits and a dash put the version digit at index 14,
  // and '4' marks a random UUID.
  EXPECT_EQ(first->id().value.size(), 36u);
  EXPECT_EQ(first->id().value[14], '4');
  std::atomic<bool> granted{false};
  std::atomic<bool> done{false};
  // The task uses this test's locals by reference, and the dot in its spelling must lead to the
  // key already held.
  rt::spawn([&]() -> rt::Task<void> {
    std::string spelled = t.path("./f.txt");
    auto second = co_await m->acquire(spelled, LockMode::Write);
    granted = second.has_value();
    // Set after granted, so a loop that sees done also sees the final value of granted.
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(granted.load());
  { auto drop = std::move(*first); }
  for (const auto hang = std::chrono::steady_clock::now() + vantrel::test_support::kHangGuard;
       !done && std::chrono::steady_clock::now() < hang;)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(granted.load());
  EXPECT_EQ(m->active_count(), 0u);
  // A stale release (another id) changes nothing.
  auto again = rt::block_on(m->acquire(path, LockMode::Write));
  // The path matches but the id does not, so the current holder must keep its lock.
  m->release_internal(FileLockId::generate(), again->path());
  EXPECT_TRUE(m->is_locked(again->path()));
}

TEST(FileLockManager, CancelledAcquireLeavesNoEntry) {
  using namespace boost::asio::experimental::awaitable_operators;
  TempTree t;
  auto m = FileLockManager::create();
  auto path = t.file("f.txt");
  auto holder = rt::block_on(m->acquire(path, LockMode::Write));
  ASSERT_TRUE(holder);
  // The closure is a temporary that lives until the end of this full expression, so its captures
  // stay valid while block_on runs the task.
  auto outcome = rt::block_on([&]() -> rt::Task<int> {
    // The result's index tells which side finished first: 0 for the acquire, 1 for the timer.
    auto r = co_await (m->acquire(path, LockMode::Write) || rt::sleep_for(40ms));
    co_return static_cast<int>(r.index());
  }());
  EXPECT_EQ(outcome, 1);  // the timer won; the acquire was cancelled
  EXPECT_EQ(m->active_count(), 1u);
  { auto drop = std::move(*holder); }
  EXPECT_EQ(m->active_count(), 0u);
}

TEST(FileLockManager, PairsNeverDeadlock) {
  TempTree t;
  auto m = FileLockManager::create();
  auto a = t.file("a.txt");
  auto b = t.file("b.txt");
  // x -> x: one lock.
  auto same = rt::block_on(m->acquire_pair(a, t.path("./a.txt")));
  ASSERT_TRUE(same);
  // Both spellings give one key; a second lock on it would wait for the first forever.
  EXPECT_FALSE(same->second.has_value());
  EXPECT_EQ(m->active_count(), 1u);
  { auto drop = std::move(*same); }
  // dir -> dir/sub: two different keys, taken without waiting on each other.
  auto dir = t.dir("dir");
  auto nested = rt::block_on(m->acquire_pair(dir, dir + "/sub"));
  ASSERT_TRUE(nested);
  EXPECT_TRUE(nested->second.has_value());
  { auto drop = std::move(*nested); }
  // A -> B and B -> A at the same time, many rounds: both always finish.
  std::atomic<int> finished{0};
  for (int i = 0; i < 20; ++i) {
    // i is copied because the loop moves on while the task runs. Odd rounds ask for a then b, even
    // rounds for b then a, ten of each.
    rt::spawn([&, i]() -> rt::Task<void> {
      auto p = co_await m->acquire_pair(i % 2 ? a : b, i % 2 ? b : a);
      co_await rt::sleep_for(2ms);
      if (p) ++finished;
    });
  }
  for (const auto hang = std::chrono::steady_clock::now() + vantrel::test_support::kHangGuard;
       finished < 20 && std::chrono::steady_clock::now() < hang;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished.load(), 20);
  EXPECT_EQ(m->active_count(), 0u);
}

TEST(FileLockManager, GlobalCellIsSetOnce) {
  auto m = FileLockManager::create();
  // Another test in the same process may have filled the cell already, so either way it is full
  // before the second attempt.
  if (!file_lock_manager()) {
    ASSERT_TRUE(set_file_lock_manager(m));
  }
  auto again = set_file_lock_manager(FileLockManager::create());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Failed to set FILE_LOCK_MANAGER");
  EXPECT_TRUE(file_lock_manager() != nullptr);
}

}  // namespace
