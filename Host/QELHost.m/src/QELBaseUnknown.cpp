// The object model's root class, its allocator and the meta-class registry.
#include "QELBaseUnknown.h"

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "QELAllocation.h"
#include "QELPlatform.h"
#include "QELThreads.h"
#include "QELUtilities.h"

namespace {

std::atomic<int> gFailCountdown{0};

// The registry of meta-classes, by interned class name.
struct MetaRegistry {
  QELMutex mutex;
  std::unordered_map<const char*, QELMetaClass*> byName QEL_GUARDED_BY(mutex);
  int serial QEL_GUARDED_BY(mutex) = 0;
};

MetaRegistry& Registry() {
  static auto* registry = new MetaRegistry;  // lives until the process ends
  return *registry;
}

// The pools hold blocks of 16 to 256 bytes in steps of kGranule, one free
// list per size class and thread. A free block holds two links, so none is
// smaller than kMinBlock. The 8-byte steps keep a 24- or 40-byte object in
// a block of its own size; alignment still holds, since a block whose size
// is a multiple of 16 starts 16-aligned (after the slab's 16-byte head)
// and only an object of such a size can need 16. A list that reaches two
// batches hands one to the process-wide depot; an empty list takes a batch
// from the depot, which cuts new blocks from slabs when it has none left.
// Blocks cross threads only as whole batches, under the depot's mutex, so a
// block freed far from where it was made costs one locked step per batch.
//
// A slab is one mapping cut into blocks with no header of their own, so a
// 32-byte object takes 32 bytes, not a 48-byte heap chunk. Slabs
// are aligned to their size, so a block finds its slab by masking its
// address. When a class's free blocks in the depot pass a threshold, the
// depot sweeps them: it counts them per slab, and unmaps the slabs whose
// blocks are all there, except a reserve that spares an ordinary burst the
// cost of new pages. The threshold grows with what the last sweep left, so
// the sweeps cost a bounded amount per block given back.
// Under the address sanitizer every block is a heap chunk of its own
// instead, so that the leak checker still reports a leaked object: a live
// slab would make every block in it look reachable.
constexpr std::size_t kGranule = 8;
constexpr std::size_t kMinBlock = 16;
constexpr std::size_t kClasses = 31;
constexpr std::size_t kBatch = 64;
constexpr std::size_t kSlabBytes = std::size_t{64} * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSlabs = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSlabs = false;
#else
constexpr bool kSlabs = true;
#endif
#else
constexpr bool kSlabs = true;
#endif
// Per class, the depot keeps this many batches of heap chunks; beyond, they
// go back to the heap. Slab blocks stay until a sweep (see above).
constexpr std::size_t kDepotBatches = 256;
// Per class, fully free slabs that a sweep keeps, and how many times what
// the last sweep left (or the reserve's blocks) starts the next one.
constexpr std::size_t kReserveSlabs = 32;
constexpr std::size_t kSweepGrowth = 4;

// The head of a slab; its blocks follow.
struct Slab {
  Slab* next;        // the class's slabs, or those a sweep found idle
  std::size_t free;  // during a sweep: its blocks found in the depot
};

struct ThreadPool;

struct FreeBlock {
  FreeBlock* next;
  FreeBlock* nextBatch;  // in the first block of a batch in the depot
};
static_assert(sizeof(FreeBlock) <= kMinBlock);

std::size_t ClassBytes(std::size_t sizeClass) {
  return kMinBlock + sizeClass * kGranule;
}
std::size_t ClassOf(std::size_t size) {
  return size <= kMinBlock ? 0 : (size - kMinBlock + kGranule - 1) / kGranule;
}
std::size_t SlabBlocks(std::size_t sizeClass) {
  return (kSlabBytes - sizeof(Slab)) / ClassBytes(sizeClass);
}
Slab* SlabOf(const void* block) {
  // Stepping back from the block keeps the pointer's provenance, which a
  // cast of the masked integer would lose.
  const auto* at = static_cast<const char*>(block);
  const std::size_t offset = reinterpret_cast<std::uintptr_t>(at) & (kSlabBytes - 1);
  return reinterpret_cast<Slab*>(const_cast<char*>(at - offset));
}

// A new slab aligned to its size, or null. Successive mappings often
// lie end to end, so the first try is often aligned already; otherwise
// twice the size is mapped and the ends cut off.
Slab* MapSlab() {
  void* p = qelhost::MapPages(kSlabBytes);
  if (!p) return nullptr;
  auto at = reinterpret_cast<std::uintptr_t>(p);
  if (at % kSlabBytes == 0) return static_cast<Slab*>(p);
  qelhost::UnmapPages(p, kSlabBytes);
  p = qelhost::MapPages(2 * kSlabBytes);
  if (!p) return nullptr;
  at = reinterpret_cast<std::uintptr_t>(p);
  const std::size_t head = (kSlabBytes - at % kSlabBytes) % kSlabBytes;
  char* aligned = static_cast<char*>(p) + head;
  if (head) qelhost::UnmapPages(p, head);
  qelhost::UnmapPages(aligned + kSlabBytes, kSlabBytes - head);
  return reinterpret_cast<Slab*>(aligned);
}

// Unmaps slabs that a sweep took out of the depot; outside its mutex.
// Slabs next to each other in the list are mostly next to each other in
// memory too, and a run of them takes one call.
void UnmapSlabs(Slab* slab) {
  while (slab) {
    char* low = reinterpret_cast<char*>(slab);
    char* high = low + kSlabBytes;
    for (slab = slab->next; slab; slab = slab->next) {
      auto* at = reinterpret_cast<char*>(slab);
      if (at == high)
        high += kSlabBytes;
      else if (at + kSlabBytes == low)
        low = at;
      else
        break;
    }
    qelhost::UnmapPages(low, static_cast<std::size_t>(high - low));
  }
}

// Free blocks are poisoned for the address sanitizer past their links,
// which stay readable so that the leak checker follows them.
void Poison(FreeBlock* block, std::size_t sizeClass) {
  ASAN_POISON_MEMORY_REGION(block + 1, ClassBytes(sizeClass) - sizeof(FreeBlock));
}
void* Unpoison(FreeBlock* block, std::size_t sizeClass) {
  ASAN_UNPOISON_MEMORY_REGION(block, ClassBytes(sizeClass));
  return block;
}

void FreeChain(FreeBlock* block, std::size_t sizeClass) {
  while (block) {
    FreeBlock* next = block->next;
    std::free(Unpoison(block, sizeClass));
    block = next;
  }
}

// Free blocks shared by all threads: whole batches, loose blocks (those
// given back by threads whose pool is gone, and what is left of such a
// pool), and the uncut rest of each class's current slab; and the list of
// each class's slabs, for the sweep.
struct Depot {
  QELMutex mutex;
  FreeBlock* batches[kClasses] QEL_GUARDED_BY(mutex) = {};
  std::size_t count[kClasses] QEL_GUARDED_BY(mutex) = {};
  FreeBlock* loose[kClasses] QEL_GUARDED_BY(mutex) = {};
  std::size_t looseCount[kClasses] QEL_GUARDED_BY(mutex) = {};
  char* slabNext[kClasses] QEL_GUARDED_BY(mutex) = {};
  char* slabEnd[kClasses] QEL_GUARDED_BY(mutex) = {};
  Slab* slabs[kClasses] QEL_GUARDED_BY(mutex) = {};
  std::size_t swept[kClasses] QEL_GUARDED_BY(mutex) = {};  // free blocks a sweep left
  // The threads' active pools, whose live counts LiveAllocations adds up.
  ThreadPool* activePools QEL_GUARDED_BY(mutex) = nullptr;
  // The live counts of the retired pools, and what threads whose pool was
  // gone counted.
  long retiredLive QEL_GUARDED_BY(mutex) = 0;

  // Free blocks for a thread, `*n` of them: a batch, else the loose
  // blocks, else up to a batch cut from the slab. Null when there is
  // nothing to take and no slab can be made (always without slabs).
  FreeBlock* Take(std::size_t sizeClass, std::size_t* n) QEL_REQUIRES(mutex) {
    if (FreeBlock* batch = batches[sizeClass]) {
      batches[sizeClass] = batch->nextBatch;
      --count[sizeClass];
      *n = kBatch;
      return batch;
    }
    if (FreeBlock* chain = loose[sizeClass]) {
      loose[sizeClass] = nullptr;
      *n = looseCount[sizeClass];
      looseCount[sizeClass] = 0;
      return chain;
    }
    return Cut(sizeClass, n);
  }
  FreeBlock* Cut(std::size_t sizeClass, std::size_t* n) QEL_REQUIRES(mutex) {
    if (!kSlabs) return nullptr;
    const std::size_t bytes = ClassBytes(sizeClass);
    if (static_cast<std::size_t>(slabEnd[sizeClass] - slabNext[sizeClass]) < bytes) {
      Slab* slab = MapSlab();
      if (!slab) return nullptr;
      slab->next = slabs[sizeClass];
      slabs[sizeClass] = slab;
      slabNext[sizeClass] = reinterpret_cast<char*>(slab + 1);
      slabEnd[sizeClass] = reinterpret_cast<char*>(slab) + kSlabBytes;
    }
    FreeBlock* first = nullptr;
    FreeBlock** link = &first;
    std::size_t cut = 0;
    for (; cut < kBatch && slabEnd[sizeClass] - slabNext[sizeClass] >= static_cast<long>(bytes);
         ++cut) {
      auto* block = reinterpret_cast<FreeBlock*>(slabNext[sizeClass]);
      slabNext[sizeClass] += bytes;
      *link = block;
      link = &block->next;
    }
    *link = nullptr;
    *n = cut;
    return first;
  }
  // Takes a whole batch; false when the depot is full of heap chunks.
  bool GiveBatch(FreeBlock* batch, std::size_t sizeClass) QEL_REQUIRES(mutex) {
    if (!kSlabs && count[sizeClass] >= kDepotBatches) return false;
    batch->nextBatch = batches[sizeClass];
    batches[sizeClass] = batch;
    ++count[sizeClass];
    return true;
  }
  // Takes a chain of `n` loose blocks, poisoned already.
  void GiveLoose(FreeBlock* chain, std::size_t n, std::size_t sizeClass) QEL_REQUIRES(mutex) {
    if (!chain) return;
    FreeBlock* last = chain;
    while (last->next) last = last->next;
    last->next = loose[sizeClass];
    loose[sizeClass] = chain;
    looseCount[sizeClass] += n;
  }
  // The slabs to unmap when the class's free blocks pass the threshold
  // (see above), taken out of the depot; null mostly.
  Slab* TakeIdleSlabs(std::size_t sizeClass) QEL_REQUIRES(mutex) {
    if (!kSlabs) return nullptr;
    const std::size_t reserve = kReserveSlabs * SlabBlocks(sizeClass);
    const std::size_t level = swept[sizeClass] > reserve ? swept[sizeClass] : reserve;
    if (count[sizeClass] * kBatch + looseCount[sizeClass] <= kSweepGrowth * level) return nullptr;
    Slab* idle = Sweep(sizeClass);
    swept[sizeClass] = count[sizeClass] * kBatch + looseCount[sizeClass];
    return idle;
  }
  Slab* Sweep(std::size_t sizeClass) QEL_REQUIRES(mutex) {
    const std::size_t full = SlabBlocks(sizeClass);
    for (Slab* slab = slabs[sizeClass]; slab; slab = slab->next) slab->free = 0;
    for (FreeBlock* batch = batches[sizeClass]; batch; batch = batch->nextBatch)
      for (FreeBlock* block = batch; block; block = block->next) ++SlabOf(block)->free;
    for (FreeBlock* block = loose[sizeClass]; block; block = block->next) ++SlabOf(block)->free;
    // The reserve and the slab being cut stay; a free count short of
    // `full` marks a slab that stays.
    const Slab* cutting = slabEnd[sizeClass] ? SlabOf(slabEnd[sizeClass] - 1) : nullptr;
    std::size_t reserved = 0;
    for (Slab* slab = slabs[sizeClass]; slab; slab = slab->next)
      if (slab->free == full && (slab == cutting || reserved++ < kReserveSlabs)) slab->free = 0;
    // The blocks of the slabs that stay, batched again.
    FreeBlock* kept = nullptr;
    std::size_t n = 0;
    auto sift = [&](FreeBlock* block) {
      while (block) {
        FreeBlock* next = block->next;
        if (SlabOf(block)->free != full) {
          block->next = kept;
          kept = block;
          ++n;
        }
        block = next;
      }
    };
    for (FreeBlock* batch = batches[sizeClass]; batch;) {
      FreeBlock* nextBatch = batch->nextBatch;
      sift(batch);
      batch = nextBatch;
    }
    sift(loose[sizeClass]);
    batches[sizeClass] = nullptr;
    count[sizeClass] = 0;
    for (; n >= kBatch; n -= kBatch) {
      FreeBlock* batch = kept;
      FreeBlock* last = batch;
      for (std::size_t i = 1; i < kBatch; ++i) last = last->next;
      kept = last->next;
      last->next = nullptr;
      GiveBatch(batch, sizeClass);
    }
    loose[sizeClass] = kept;
    looseCount[sizeClass] = n;
    // The idle slabs, out of the class's list.
    Slab* idle = nullptr;
    for (Slab** link = &slabs[sizeClass]; *link;) {
      Slab* slab = *link;
      if (slab->free == full) {
        *link = slab->next;
        slab->next = idle;
        idle = slab;
      } else {
        link = &slab->next;
      }
    }
    return idle;
  }
};

Depot& TheDepot() {
  static auto* depot = new Depot;  // lives until the process ends
  return *depot;
}

// One thread's free lists, and its share of the count of class-level
// objects. Constant-initialized and trivially destructible, so that reaching
// it costs one thread-local access and no guard; its thread's first use
// makes it active and arms a PoolKeeper, whose destructor retires it when
// the thread ends. The calling thread only, except `live` and `nextActive`.
//
// Memory ordering: `live` is read with relaxed loads, so LiveAllocations
// counts exactly the changes of the threads it has synchronized with (by a
// join or a lock, as a leak check does); `nextActive` and the depot's list
// change under the depot's mutex.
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
    for (ThreadPool** link = &depot.activePools; *link; link = &(*link)->nextActive) {
      if (*link == this) {
        *link = nextActive;
        break;
      }
    }
  }
  for (Slab* slab : idle) UnmapSlabs(slab);
}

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
// from the depot when it is gone (null).
void* Allocate(ThreadPool* pool, std::size_t size) {
  const std::size_t sizeClass = ClassOf(size);
  if (sizeClass >= kClasses) return std::malloc(size);
  return pool ? pool->Take(sizeClass) : TakeLoose(sizeClass);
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

void* qelhost::PoolAllocate(std::size_t size) noexcept {
  return Allocate(ActivePool(), size);
}

void qelhost::PoolFree(void* block, std::size_t size) noexcept {
  if (block) Free(ActivePool(), block, size);
}

int QELMetaClass::IsAKindOf(const char* name) const {
  if (!name) return 0;
  // Class names are interned, so a caller that passes a class's ClassName()
  // mostly gives the very pointer held here.
  for (const QELMetaClass* m = this; m; m = m->_parent)
    if (m->_className == name || std::strcmp(m->_className, name) == 0) return 1;
  return 0;
}

QELMetaClass* fct_RetrieveMetaObject(const char* className, int kind, QELMetaClass* parent,
                                     const char* /*unused*/, const char* frameworkName,
                                     std::size_t instanceSize) {
  const char* name = AddStringInDico(className);
  if (!name) return nullptr;
  MetaRegistry& registry = Registry();
  QELMutexLock lock(registry.mutex);
  auto it = registry.byName.find(name);
  if (it != registry.byName.end()) return it->second;
  auto* meta = new QELMetaClass;
  meta->_className = name;
  meta->_parent = parent;
  meta->_kind = kind;
  meta->_instanceSize = instanceSize;
  meta->_frameworkName = AddStringInDico(frameworkName ? frameworkName : "");
  meta->_serial = ++registry.serial;
  // The identifier is derived from the name, so that it is the same in every run.
  int length = -1;
  const std::uint32_t key = ComputeStringKey(name, length);
  meta->_classId.Data1 = key;
  meta->_classId.Data2 = static_cast<std::uint16_t>(length);
  meta->_classId.Data3 = static_cast<std::uint16_t>(kind);
  for (int i = 0; i < 8; ++i)
    meta->_classId.Data4[i] = static_cast<std::uint8_t>(key >> (i % 4 * 8) ^ (i * 37));
  registry.byName.emplace(name, meta);
  return meta;
}

QELBaseUnknown::~QELBaseUnknown() = default;

QELMetaClass* QELBaseUnknown::MetaObject() {
  static QELMetaClass* meta =
      fct_RetrieveMetaObject("QELBaseUnknown", 1, nullptr, "0", "System", sizeof(QELBaseUnknown));
  return meta;
}

const char* QELBaseUnknown::ClassName() {
  return MetaObject()->ClassName();
}
const QELMetaClass* QELBaseUnknown::GetMetaObject() const {
  return MetaObject();
}
const char* QELBaseUnknown::IsA() const {
  return GetMetaObject()->ClassName();
}
int QELBaseUnknown::IsAKindOf(const char* className) const {
  return GetMetaObject()->IsAKindOf(className);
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
