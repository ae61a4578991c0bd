#pragma once
// Asynchronous mutex, read/write lock and counting semaphore for tasks on the runtime.
//
// - Waiting suspends the task, never a thread. All three are safe to use from any runtime thread.
// - Waiters are served strictly in arrival order (FIFO): a released lock goes to the longest waiter,
//   never to a task that arrives later. On the read/write lock a waiting writer blocks readers that
//   arrive after it, so writers are not starved; consecutive waiting readers are admitted together.
// - Timed waits (`try_..._for`) use the runtime's scaled clock and give up at their bound with
//   std::nullopt. A waiter that times out, or whose task is cancelled (the wait then throws
//   boost::system::system_error with operation_aborted), leaves the queue at once; the waiters
//   behind it move up. A grant that races with a cancellation is never lost: the task then gets
//   the guard, and the guard's destructor hands the lock on.
// - Guards are movable RAII objects; a moved-from or released guard holds nothing.
// - Destroying a lock while tasks wait on it ends those waits as cancelled; a guard released after
//   its lock object is gone is harmless.
// - A place in the mutex's queue can be taken at once, without a task (`AsyncMutex::reserve`), and
//   waited on later: work that arrives in some order on one thread but runs on many keeps that order.

#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace vantrel::runtime {

namespace detail {

class SyncCore;
struct Reservation;
enum class HoldKind : unsigned char { exclusive, shared, permit };

// Ownership of one unit of a SyncCore: the mutex, a read share, a write lock or one permit.
class Hold {
 public:
  Hold() noexcept = default;
  Hold(std::shared_ptr<SyncCore> core, HoldKind kind) noexcept : core_(std::move(core)), kind_(kind) {}
  Hold(Hold&& other) noexcept = default;
  Hold& operator=(Hold&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
      kind_ = other.kind_;
    }
    return *this;
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { release(); }

  void release() noexcept;
  bool holds() const noexcept { return core_ != nullptr; }

 private:
  std::shared_ptr<SyncCore> core_;
  HoldKind kind_ = HoldKind::exclusive;
};

// The movable RAII guard type of each primitive; Tag only keeps them apart.
template <typename Tag>
class Guard {
 public:
  Guard() noexcept = default;
  explicit Guard(Hold hold) noexcept : hold_(std::move(hold)) {}

  // True while this guard owns what it was acquired for.
  bool owns() const noexcept { return hold_.holds(); }
  explicit operator bool() const noexcept { return owns(); }
  // Gives the ownership back early; the destructor then does nothing.
  void release() noexcept { hold_.release(); }

 private:
  Hold hold_;
};

struct MutexTag;
struct ReadTag;
struct WriteTag;
struct PermitTag;

}  // namespace detail

class AsyncMutex {
 public:
  using Guard = detail::Guard<detail::MutexTag>;

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the mutex.
  Task<Guard> lock();
  // Waits at most d (scaled clock); std::nullopt when the mutex did not come free in time.
  Task<std::optional<Guard>> try_lock_for(Duration d);
  // Takes the mutex only if it is free and nobody waits for it.
  std::optional<Guard> try_lock();

  // A place in the queue, taken now: behind every waiter and place taken before it, ahead of every
  // one taken after it. `std::move(place).lock()` waits for its turn. While its turn has come and
  // nobody has taken the guard yet, the place holds the mutex; a place destroyed unused leaves the
  // queue, or gives the mutex on.
  class Place {
   public:
    Place() noexcept = default;
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    // An empty place (default-made, moved from, or already locked) holds no turn.
    explicit operator bool() const noexcept { return core_ != nullptr; }
    // Waits for the turn and hands the mutex over as a guard. Throws std::logic_error on an empty place.
    Task<Guard> lock() &&;

   private:
    friend class AsyncMutex;
    Place(std::shared_ptr<detail::SyncCore> core, std::shared_ptr<detail::Reservation> reservation) noexcept
        : core_(std::move(core)), reservation_(std::move(reservation)) {}
    static Task<Guard> wait_for_turn(Place place);
    void leave() noexcept;

    std::shared_ptr<detail::SyncCore> core_;
    std::shared_ptr<detail::Reservation> reservation_;
  };
  Place reserve();

  // Tasks waiting right now (diagnostics and tests).
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SyncCore> core_;
};

class AsyncRwLock {
 public:
  using ReadGuard = detail::Guard<detail::ReadTag>;
  using WriteGuard = detail::Guard<detail::WriteTag>;

  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Shared access; any number of readers together, none while a writer holds or waits before them.
  Task<ReadGuard> read();
  // Exclusive access.
  Task<WriteGuard> write();
  Task<std::optional<ReadGuard>> try_read_for(Duration d);
  Task<std::optional<WriteGuard>> try_write_for(Duration d);
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SyncCore> core_;
};

class AsyncSemaphore {
 public:
  using Permit = detail::Guard<detail::PermitTag>;

  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for one permit; the Permit gives it back when destroyed.
  Task<Permit> acquire();
  Task<std::optional<Permit>> try_acquire_for(Duration d);
  std::optional<Permit> try_acquire();

  // Permits free right now.
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SyncCore> core_;
};

}  // namespace vantrel::runtime
