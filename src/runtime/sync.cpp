#include "runtime/sync.hpp"

#include <algorithm>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "runtime/wait_queue.hpp"

namespace vantrel::runtime {
namespace detail {

// A place taken in a queue before any task waits in it. Under the core's lock: `granted` once the
// place's turn has come (the core then counts it as holding).
struct Reservation {
  bool granted = false;
};

// The state shared by a primitive, its guards and its waiters. One queue serves all kinds: the
// mutex uses only `exclusive`, the read/write lock `shared` and `exclusive`, the semaphore `permit`.
class SyncCore {
 public:
  explicit SyncCore(std::size_t permits) : permits_(permits) {}

  bool try_take(HoldKind kind) {
    std::lock_guard lock(mutex_);
    if (!queue_.empty() || !can_take(kind)) return false;
    take(kind);
    return true;
  }

  // Stores the waiter unless it can be served at once (then it is served and false returned).
  bool enqueue(const WaitNodePtr& node, HoldKind kind) {
    std::lock_guard lock(mutex_);
    if (queue_.empty() && can_take(kind)) {
      take(kind);
      return false;
    }
    queue_.push_back(Waiter{node, kind, nullptr});
    return true;
  }

  std::shared_ptr<Reservation> reserve(HoldKind kind) {
    auto place = std::make_shared<Reservation>();
    std::lock_guard lock(mutex_);
    if (queue_.empty() && can_take(kind)) {
      take(kind);
      place->granted = true;
    } else {
      queue_.push_back(Waiter{nullptr, kind, place});
    }
    return place;
  }

  // The task of a reserved place starts to wait: false when its turn has come already.
  bool enqueue_reserved(const WaitNodePtr& node, const std::shared_ptr<Reservation>& place) {
    std::lock_guard lock(mutex_);
    if (place->granted) return false;
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.place == place; });
    if (it == queue_.end()) return false;  // not reachable: a place leaves the queue only when granted
    it->node = node;
    return true;
  }

  // A reserved place given up unused: out of the queue, or the unit its turn took goes back.
  void leave(const std::shared_ptr<Reservation>& place, HoldKind kind) noexcept {
    std::vector<WaitNodePtr> woken;
    {
      std::lock_guard lock(mutex_);
      if (place->granted) {
        give_back_locked(kind);
      } else {
        auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.place == place; });
        if (it != queue_.end()) queue_.erase(it);
      }
      grant_locked(woken);
    }
    for (auto& n : woken) wake(n);
  }

  // Takes a timed-out or cancelled waiter out of the queue; the waiters behind it may now go.
  bool withdraw(const WaitNodePtr& node) {
    std::vector<WaitNodePtr> woken;
    bool found = false;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.node == node; });
      if (it != queue_.end()) {
        queue_.erase(it);
        found = true;
        grant_locked(woken);
      }
    }
    for (auto& n : woken) wake(n);
    return found;
  }

  void give_back(HoldKind kind) noexcept {
    std::vector<WaitNodePtr> woken;
    {
      std::lock_guard lock(mutex_);
      give_back_locked(kind);
      grant_locked(woken);
    }
    for (auto& n : woken) wake(n);
  }

  // Ends every wait as cancelled (the primitive is being destroyed).
  void abandon_waiters() {
    std::list<Waiter> waiters;
    {
      std::lock_guard lock(mutex_);
      waiters.swap(queue_);
    }
    for (auto& w : waiters)
      if (w.node) wake(w.node, WaitResult::cancelled);
  }

  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return permits_;
  }

 private:
  // A waiting task (node), a reserved place (place), or a reserved place whose task waits (both).
  struct Waiter {
    WaitNodePtr node;
    HoldKind kind;
    std::shared_ptr<Reservation> place;
  };

  void give_back_locked(HoldKind kind) noexcept {
    switch (kind) {
      case HoldKind::exclusive: writer_ = false; break;
      case HoldKind::shared: --readers_; break;
      case HoldKind::permit: ++permits_; break;
    }
  }

  bool can_take(HoldKind kind) const {
    switch (kind) {
      case HoldKind::exclusive: return !writer_ && readers_ == 0;
      case HoldKind::shared: return !writer_;
      case HoldKind::permit: return permits_ > 0;
    }
    return false;
  }
  void take(HoldKind kind) {
    switch (kind) {
      case HoldKind::exclusive: writer_ = true; break;
      case HoldKind::shared: ++readers_; break;
      case HoldKind::permit: --permits_; break;
    }
  }
  // Serves waiters from the front while the front one can be served: strict arrival order.
  void grant_locked(std::vector<WaitNodePtr>& woken) {
    while (!queue_.empty() && can_take(queue_.front().kind)) {
      take(queue_.front().kind);
      if (queue_.front().place) queue_.front().place->granted = true;
      if (queue_.front().node) woken.push_back(std::move(queue_.front().node));
      queue_.pop_front();
    }
  }

  mutable std::mutex mutex_;
  std::list<Waiter> queue_;
  bool writer_ = false;
  std::size_t readers_ = 0;
  std::size_t permits_;
};

void Hold::release() noexcept {
  if (auto core = std::move(core_)) core->give_back(kind_);
}

namespace {

std::optional<Hold> take_now(const std::shared_ptr<SyncCore>& core, HoldKind kind) {
  if (core->try_take(kind)) return Hold(core, kind);
  return std::nullopt;
}

// Waits for one unit of `core`; std::nullopt when the time-out ran out first. Throws on cancellation.
Task<std::optional<Hold>> acquire(std::shared_ptr<SyncCore> core, HoldKind kind, std::optional<Duration> timeout) {
  if (core->try_take(kind)) co_return Hold(core, kind);
  if (timeout && *timeout <= Duration::zero()) co_return std::nullopt;
  // Named callables, not lambda temporaries inside the co_await (g++ 12 destroys those twice).
  std::function<bool(const WaitNodePtr&)> enqueue = [core, kind](const WaitNodePtr& node) {
    return core->enqueue(node, kind);
  };
  std::function<bool(const WaitNodePtr&)> withdraw = [core](const WaitNodePtr& node) { return core->withdraw(node); };
  WaitResult result = co_await suspend(timeout, std::move(enqueue), std::move(withdraw));
  switch (result) {
    case WaitResult::ready: co_return Hold(core, kind);
    case WaitResult::timed_out: co_return std::nullopt;
    case WaitResult::cancelled: break;
  }
  throw_cancelled();
}

template <typename G>
Task<G> acquire_guard(std::shared_ptr<SyncCore> core, HoldKind kind) {
  auto hold = co_await acquire(std::move(core), kind, std::nullopt);
  co_return G(std::move(*hold));
}

template <typename G>
Task<std::optional<G>> acquire_guard_for(std::shared_ptr<SyncCore> core, HoldKind kind, Duration d) {
  auto hold = co_await acquire(std::move(core), kind, d);
  if (!hold) co_return std::nullopt;
  co_return G(std::move(*hold));
}

template <typename G>
std::optional<G> guard_now(const std::shared_ptr<SyncCore>& core, HoldKind kind) {
  if (auto hold = take_now(core, kind)) return G(std::move(*hold));
  return std::nullopt;
}

}  // namespace
}  // namespace detail

using detail::HoldKind;
using detail::SyncCore;

AsyncMutex::AsyncMutex() : core_(std::make_shared<SyncCore>(0)) {}
AsyncMutex::~AsyncMutex() { core_->abandon_waiters(); }
Task<AsyncMutex::Guard> AsyncMutex::lock() { return detail::acquire_guard<Guard>(core_, HoldKind::exclusive); }
Task<std::optional<AsyncMutex::Guard>> AsyncMutex::try_lock_for(Duration d) {
  return detail::acquire_guard_for<Guard>(core_, HoldKind::exclusive, d);
}
std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() { return detail::guard_now<Guard>(core_, HoldKind::exclusive); }
std::size_t AsyncMutex::waiting() const { return core_->waiting(); }

AsyncMutex::Place AsyncMutex::reserve() { return Place(core_, core_->reserve(HoldKind::exclusive)); }

AsyncMutex::Place& AsyncMutex::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    leave();
    core_ = std::move(other.core_);
    reservation_ = std::move(other.reservation_);
  }
  return *this;
}

AsyncMutex::Place::~Place() { leave(); }

void AsyncMutex::Place::leave() noexcept {
  auto core = std::move(core_);
  auto reservation = std::move(reservation_);
  if (core && reservation) core->leave(reservation, HoldKind::exclusive);
}

Task<AsyncMutex::Guard> AsyncMutex::Place::lock() && {
  if (!core_) throw std::logic_error("An empty place in a mutex's queue has no turn to wait for");
  return wait_for_turn(std::move(*this));
}

Task<AsyncMutex::Guard> AsyncMutex::Place::wait_for_turn(Place place) {
  std::shared_ptr<SyncCore> core = place.core_;
  std::shared_ptr<detail::Reservation> reservation = place.reservation_;
  std::function<bool(const detail::WaitNodePtr&)> enqueue = [core, reservation](const detail::WaitNodePtr& node) {
    return core->enqueue_reserved(node, reservation);
  };
  std::function<bool(const detail::WaitNodePtr&)> withdraw = [core](const detail::WaitNodePtr& node) {
    return core->withdraw(node);
  };
  detail::WaitResult result = co_await detail::suspend(std::nullopt, std::move(enqueue), std::move(withdraw));
  if (result != detail::WaitResult::ready) detail::throw_cancelled();  // the place left the queue with it
  // The turn is the guard's now: the place must not give it back.
  place.core_.reset();
  place.reservation_.reset();
  co_return Guard(detail::Hold(core, HoldKind::exclusive));
}

AsyncRwLock::AsyncRwLock() : core_(std::make_shared<SyncCore>(0)) {}
AsyncRwLock::~AsyncRwLock() { core_->abandon_waiters(); }
Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() { return detail::acquire_guard<ReadGuard>(core_, HoldKind::shared); }
Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  return detail::acquire_guard<WriteGuard>(core_, HoldKind::exclusive);
}
Task<std::optional<AsyncRwLock::ReadGuard>> AsyncRwLock::try_read_for(Duration d) {
  return detail::acquire_guard_for<ReadGuard>(core_, HoldKind::shared, d);
}
Task<std::optional<AsyncRwLock::WriteGuard>> AsyncRwLock::try_write_for(Duration d) {
  return detail::acquire_guard_for<WriteGuard>(core_, HoldKind::exclusive, d);
}
std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  return detail::guard_now<ReadGuard>(core_, HoldKind::shared);
}
std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  return detail::guard_now<WriteGuard>(core_, HoldKind::exclusive);
}
std::size_t AsyncRwLock::waiting() const { return core_->waiting(); }

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : core_(std::make_shared<SyncCore>(permits)) {}
AsyncSemaphore::~AsyncSemaphore() { core_->abandon_waiters(); }
Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  return detail::acquire_guard<Permit>(core_, HoldKind::permit);
}
Task<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::try_acquire_for(Duration d) {
  return detail::acquire_guard_for<Permit>(core_, HoldKind::permit, d);
}
std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  return detail::guard_now<Permit>(core_, HoldKind::permit);
}
std::size_t AsyncSemaphore::available() const { return core_->available(); }
std::size_t AsyncSemaphore::waiting() const { return core_->waiting(); }

}  // namespace vantrel::runtime
