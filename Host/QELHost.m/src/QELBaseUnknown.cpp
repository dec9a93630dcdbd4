// The object model's root class, its allocator and the meta-class registry.
#include "QELBaseUnknown.h"

#include <sanitizer/asan_interface.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "QELAllocation.h"
#include "QELThreads.h"
#include "QELUtilities.h"

namespace {

std::atomic<int> gFailCountdown{0};
std::atomic<long> gLiveAllocations{0};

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

// The pools hold blocks of up to kClasses * kGranule bytes, one free list
// per size class and thread. A list that reaches two batches hands one to
// the process-wide depot; an empty list takes a batch from the depot, which
// cuts new blocks from slabs when it has none left. Blocks cross threads
// only as whole batches, under the depot's mutex, so a block freed far from
// where it was made costs one locked step per batch.
//
// A slab is one heap chunk cut into blocks with no header of their own, so
// a queued 48-byte message takes 48 bytes, not a 64-byte heap chunk. Slab
// blocks never go back to the heap one by one: once cut they stay in the
// pools, and a drained burst leaves its blocks there for the next one.
// Under the address sanitizer every block is a heap chunk of its own
// instead, so that the leak checker still reports a leaked object: a live
// slab would make every block in it look reachable.
constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = 16;
constexpr std::size_t kBatch = 64;
constexpr std::size_t kSlabBytes = 64 * 1024;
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
// go back to the heap. Slab blocks stay whatever their number.
constexpr std::size_t kDepotBatches = 256;

struct FreeBlock {
  FreeBlock* next;
  FreeBlock* nextBatch;  // in the first block of a batch in the depot
};

std::size_t ClassBytes(std::size_t sizeClass) {
  return (sizeClass + 1) * kGranule;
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
// pool), and the uncut rest of each class's current slab.
struct Depot {
  QELMutex mutex;
  FreeBlock* batches[kClasses] QEL_GUARDED_BY(mutex) = {};
  std::size_t count[kClasses] QEL_GUARDED_BY(mutex) = {};
  FreeBlock* loose[kClasses] QEL_GUARDED_BY(mutex) = {};
  std::size_t looseCount[kClasses] QEL_GUARDED_BY(mutex) = {};
  char* slabNext[kClasses] QEL_GUARDED_BY(mutex) = {};
  char* slabEnd[kClasses] QEL_GUARDED_BY(mutex) = {};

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
      auto* slab = static_cast<char*>(std::malloc(kSlabBytes));
      if (!slab) return nullptr;
      slabNext[sizeClass] = slab;
      slabEnd[sizeClass] = slab + kSlabBytes;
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
};

Depot& TheDepot() {
  static auto* depot = new Depot;  // lives until the process ends
  return *depot;
}

// One thread's free lists. The calling thread only.
struct ThreadPool {
  FreeBlock* lists[kClasses] = {};
  std::size_t count[kClasses] = {};

  ~ThreadPool();

  void* Take(std::size_t sizeClass) {
    if (!lists[sizeClass]) Refill(sizeClass);
    FreeBlock* block = lists[sizeClass];
    if (!block) return kSlabs ? nullptr : std::malloc(ClassBytes(sizeClass));
    lists[sizeClass] = block->next;
    --count[sizeClass];
    return Unpoison(block, sizeClass);
  }
  void Give(void* p, std::size_t sizeClass) {
    auto* block = static_cast<FreeBlock*>(p);
    block->next = lists[sizeClass];
    Poison(block, sizeClass);
    lists[sizeClass] = block;
    if (++count[sizeClass] >= 2 * kBatch) Spill(sizeClass);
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
    {
      QELMutexLock lock(depot.mutex);
      if (depot.GiveBatch(batch, sizeClass)) return;
    }
    FreeChain(batch, sizeClass);
  }
};

// Set once the thread's pool is gone: its last blocks come from and go to
// the depot's loose blocks.
thread_local bool tPoolGone = false;
thread_local ThreadPool tPool;

ThreadPool::~ThreadPool() {
  tPoolGone = true;
  Depot& depot = TheDepot();
  QELMutexLock lock(depot.mutex);
  for (std::size_t c = 0; c < kClasses; ++c) depot.GiveLoose(lists[c], count[c], c);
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
  QELMutexLock lock(depot.mutex);
  depot.GiveLoose(block, 1, sizeClass);
}

}  // namespace

void* qelhost::PoolAllocate(std::size_t size) noexcept {
  const std::size_t sizeClass = size == 0 ? 0 : (size - 1) / kGranule;
  if (sizeClass >= kClasses) return std::malloc(size);
  if (tPoolGone) return TakeLoose(sizeClass);
  return tPool.Take(sizeClass);
}

void qelhost::PoolFree(void* block, std::size_t size) noexcept {
  if (!block) return;
  const std::size_t sizeClass = size == 0 ? 0 : (size - 1) / kGranule;
  if (sizeClass >= kClasses) {
    std::free(block);
    return;
  }
  if (tPoolGone)
    GiveLoose(block, sizeClass);
  else
    tPool.Give(block, sizeClass);
}

int QELMetaClass::IsAKindOf(const char* name) const {
  if (!name) return 0;
  for (const QELMetaClass* m = this; m; m = m->_parent)
    if (std::strcmp(m->_className, name) == 0) return 1;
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

void* QELBaseUnknown::operator new(std::size_t size) noexcept {
  if (!qelhost::CountAllocation()) return nullptr;
  void* p = qelhost::PoolAllocate(size);
  if (p) gLiveAllocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void QELBaseUnknown::operator delete(void* p, std::size_t size) noexcept {
  if (!p) return;
  gLiveAllocations.fetch_sub(1, std::memory_order_relaxed);
  qelhost::PoolFree(p, size);
}

void QELBaseUnknown::FailAllocation(int nth) {
  gFailCountdown.store(nth < 0 ? 0 : nth);
}

long QELBaseUnknown::LiveAllocations() {
  return gLiveAllocations.load();
}
