// The per-thread pools that the host's small objects come from, the count
// of live class-level objects, the count of blocks taken for measurements,
// and the allocation-failure switch.
#include "QELAllocation.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "QELBaseUnknown.h"
#include "QELPoolDepot.h"
#include "QELThreads.h"
#include "QELUtilities.h"

namespace qelhost::pool {

// One thread's free lists, and its share of the count of class-level
// objects. Constant-initialized and trivially destructible, so that reaching
// it costs one thread-local access and no guard; its thread's first use
// makes it active and arms a PoolKeeper, whose destructor retires it when
// the thread ends. The calling thread only, except `live`, `takes` and
// `nextActive`.
//
// Memory ordering: `live` and `takes` are read with relaxed loads, so
// LiveAllocations and QELPoolTakes count exactly the changes of the threads
// they have synchronized with (by a join or a lock, as a leak check or a
// measurement does); `nextActive` and the depot's list change under the
// depot's mutex.
struct ThreadPool {
  // Retired: the thread's last blocks come from and go to the depot's loose
  // blocks. While the pool is active, tActivePool points to it.
  bool gone = false;
  FreeBlock* lists[kClasses] = {};
  std::size_t count[kClasses] = {};
  // Class-level objects this thread made minus those it freed. Written by
  // this thread alone, a relaxed load then a relaxed store (no locked
  // instruction); read by LiveAllocations.
  std::atomic<long> live{0};
  // Blocks this thread took from its size classes, written and read as
  // `live` is.
  std::atomic<std::uint64_t> takes{0};
  ThreadPool* nextActive = nullptr;  // the depot's list of active pools; under its mutex

  void Activate();
  void Retire();

  void* Take(std::size_t sizeClass) {
    if (!lists[sizeClass]) Refill(sizeClass);
    FreeBlock* block = lists[sizeClass];
    if (!block) return kSlabs ? nullptr : std::malloc(ClassBytes(sizeClass));
    lists[sizeClass] = block->next;
    --count[sizeClass];
    // A block that another thread freed is still in that thread's cache:
    // the next one is fetched now, for writing, while the caller fills this.
    __builtin_prefetch(lists[sizeClass], 1);
    return Unpoison(block, sizeClass);
  }
  void Give(void* p, std::size_t sizeClass) {
    auto* block = static_cast<FreeBlock*>(p);
    block->next = lists[sizeClass];
    Poison(block, sizeClass);
    lists[sizeClass] = block;
    if (++count[sizeClass] >= 2 * kBatch) Spill(sizeClass);
  }
  void CountLive(long change) {
    live.store(live.load(std::memory_order_relaxed) + change, std::memory_order_relaxed);
  }
  void CountTake() {
    takes.store(takes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void Refill(std::size_t sizeClass) {
    Depot& depot = TheDepot();
    QELMutexLock lock(depot.mutex);
    lists[sizeClass] = depot.Take(sizeClass, &count[sizeClass]);
  }
  // Hands the newest kBatch blocks of the list to the depot.
  void Spill(std::size_t sizeClass) {
    FreeBlock* batch = lists[sizeClass];
    FreeBlock* last = batch;
    for (std::size_t i = 1; i < kBatch; ++i) last = last->next;
    lists[sizeClass] = last->next;
    last->next = nullptr;
    count[sizeClass] -= kBatch;
    Depot& depot = TheDepot();
    bool taken = false;
    Slab* idle = nullptr;
    {
      QELMutexLock lock(depot.mutex);
      taken = depot.GiveBatch(batch, sizeClass);
      idle = depot.TakeIdleSlabs(sizeClass);
    }
    if (!taken) FreeChain(batch, sizeClass);
    UnmapSlabs(idle);
  }
};

namespace {

thread_local ThreadPool tPool;
// The calling thread's pool while it is active, else null. Reached without
// a call (initial-exec), unlike the pool itself, which is too big for the
// static block a library opened late may use.
[[gnu::tls_model("initial-exec")]] thread_local ThreadPool* tActivePool = nullptr;

// Retires the thread's pool when the thread ends.
struct PoolKeeper {
  ThreadPool* pool = nullptr;
  ~PoolKeeper() {
    if (pool) pool->Retire();
  }
};
thread_local PoolKeeper tKeeper;

// The blocks taken by threads whose pool is gone, theirs before it went
// included. Added to under the depot's mutex when a pool retires, and
// without it by a thread that takes from the depot once its pool is gone.
std::atomic<std::uint64_t> gRetiredTakes{0};

}  // namespace

void ThreadPool::Activate() {
  tKeeper.pool = this;
  Depot& depot = TheDepot();
  QELMutexLock lock(depot.mutex);
  nextActive = depot.activePools;
  depot.activePools = this;
  tActivePool = this;
}

void ThreadPool::Retire() {
  Depot& depot = TheDepot();
  Slab* idle[kClasses] = {};
  {
    QELMutexLock lock(depot.mutex);
    gone = true;
    tActivePool = nullptr;
    for (std::size_t c = 0; c < kClasses; ++c) {
      depot.GiveLoose(std::exchange(lists[c], nullptr), std::exchange(count[c], 0), c);
      idle[c] = depot.TakeIdleSlabs(c);
    }
    depot.retiredLive += live.load(std::memory_order_relaxed);
    gRetiredTakes.fetch_add(takes.load(std::memory_order_relaxed), std::memory_order_relaxed);
    for (ThreadPool** link = &depot.activePools; *link; link = &(*link)->nextActive) {
      if (*link == this) {
        *link = nextActive;
        break;
      }
    }
  }
  for (Slab* slab : idle) UnmapSlabs(slab);
}

namespace {

// The calling thread's pool, activated on first use; null once it is gone.
ThreadPool* ActivePool() {
  if (ThreadPool* active = tActivePool) [[likely]]
    return active;
  ThreadPool* pool = &tPool;
  if (pool->gone) return nullptr;
  pool->Activate();
  return pool;
}

void* TakeLoose(std::size_t sizeClass) {
  Depot& depot = TheDepot();
  {
    QELMutexLock lock(depot.mutex);
    if (!depot.loose[sizeClass])
      depot.loose[sizeClass] = depot.Take(sizeClass, &depot.looseCount[sizeClass]);
    if (FreeBlock* block = depot.loose[sizeClass]) {
      depot.loose[sizeClass] = block->next;
      --depot.looseCount[sizeClass];
      return Unpoison(block, sizeClass);
    }
  }
  return kSlabs ? nullptr : std::malloc(ClassBytes(sizeClass));
}

void GiveLoose(void* p, std::size_t sizeClass) {
  auto* block = static_cast<FreeBlock*>(p);
  block->next = nullptr;
  Poison(block, sizeClass);
  Depot& depot = TheDepot();
  Slab* idle = nullptr;
  {
    QELMutexLock lock(depot.mutex);
    depot.GiveLoose(block, 1, sizeClass);
    idle = depot.TakeIdleSlabs(sizeClass);
  }
  UnmapSlabs(idle);
}

// A block of `size` bytes from `pool`, the calling thread's active pool, or
// from the depot when it is gone (null). A block of a size class counts as
// a take; a bigger one is malloc's, which counts its own.
void* Allocate(ThreadPool* pool, std::size_t size) {
  const std::size_t sizeClass = ClassOf(size);
  if (sizeClass >= kClasses) return std::malloc(size);
  if (!pool) {
    void* block = TakeLoose(sizeClass);
    if (block) gRetiredTakes.fetch_add(1, std::memory_order_relaxed);
    return block;
  }
  void* block = pool->Take(sizeClass);
  if (block) pool->CountTake();
  return block;
}
void Free(ThreadPool* pool, void* block, std::size_t size) {
  const std::size_t sizeClass = ClassOf(size);
  if (sizeClass >= kClasses)
    std::free(block);
  else if (pool)
    pool->Give(block, sizeClass);
  else
    GiveLoose(block, sizeClass);
}

// Counts class-level objects made (+1) or freed (-1) on the calling
// thread, whose pool is `pool` (null once gone).
void CountLive(ThreadPool* pool, long change) {
  if (pool) {
    pool->CountLive(change);
    return;
  }
  Depot& depot = TheDepot();
  QELMutexLock lock(depot.mutex);
  depot.retiredLive += change;
}

}  // namespace

}  // namespace qelhost::pool

using namespace qelhost::pool;

namespace {

std::atomic<int> gFailCountdown{0};

}  // namespace

void* qelhost::PoolAllocate(std::size_t size) noexcept {
  return Allocate(ActivePool(), size);
}

void qelhost::PoolFree(void* block, std::size_t size) noexcept {
  if (block) Free(ActivePool(), block, size);
}

bool qelhost::CountAllocation() {
  int countdown = gFailCountdown.load(std::memory_order_relaxed);
  while (countdown > 0) {
    if (gFailCountdown.compare_exchange_weak(countdown, countdown - 1)) return countdown != 1;
  }
  return true;
}

void* QELPoolAllocate(std::size_t size) noexcept {
  return qelhost::CountAllocation() ? qelhost::PoolAllocate(size) : nullptr;
}

void QELPoolFree(void* block, std::size_t size) noexcept {
  qelhost::PoolFree(block, size);
}

// The object's block and its count come from one look at the thread's pool.
void* QELBaseUnknown::operator new(std::size_t size) noexcept {
  if (!qelhost::CountAllocation()) return nullptr;
  ThreadPool* pool = ActivePool();
  void* p = Allocate(pool, size);
  if (p) CountLive(pool, 1);
  return p;
}

void QELBaseUnknown::operator delete(void* p, std::size_t size) noexcept {
  if (!p) return;
  ThreadPool* pool = ActivePool();
  CountLive(pool, -1);
  Free(pool, p, size);
}

void QELBaseUnknown::FailAllocation(int nth) {
  gFailCountdown.store(nth < 0 ? 0 : nth);
}

long QELBaseUnknown::LiveAllocations() {
  Depot& depot = TheDepot();
  QELMutexLock lock(depot.mutex);
  long live = depot.retiredLive;
  for (const ThreadPool* pool = depot.activePools; pool; pool = pool->nextActive)
    live += pool->live.load(std::memory_order_relaxed);
  return live;
}

std::uint64_t QELPoolTakes() noexcept {
  Depot& depot = TheDepot();
  QELMutexLock lock(depot.mutex);
  std::uint64_t takes = gRetiredTakes.load(std::memory_order_relaxed);
  for (const ThreadPool* pool = depot.activePools; pool; pool = pool->nextActive)
    takes += pool->takes.load(std::memory_order_relaxed);
  return takes;
}
