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
// the process-wide depot; an empty list takes a batch from the depot before
// it asks the heap. Blocks cross threads only as whole batches, under the
// depot's mutex, so a block freed far from where it was made costs one
// locked step per batch.
constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = 16;
constexpr std::size_t kBatch = 64;
constexpr std::size_t kDepotBatches = 256;  // per class; beyond, blocks go back to the heap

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

struct Depot {
  QELMutex mutex;
  FreeBlock* batches[kClasses] QEL_GUARDED_BY(mutex) = {};
  std::size_t count[kClasses] QEL_GUARDED_BY(mutex) = {};
};

Depot& TheDepot() {
  static auto* depot = new Depot;  // lives until the process ends
  return *depot;
}

void FreeChain(FreeBlock* block, std::size_t sizeClass) {
  while (block) {
    FreeBlock* next = block->next;
    std::free(Unpoison(block, sizeClass));
    block = next;
  }
}

// One thread's free lists. The calling thread only.
struct ThreadPool {
  FreeBlock* lists[kClasses] = {};
  std::size_t count[kClasses] = {};

  ~ThreadPool();

  void* Take(std::size_t sizeClass) {
    if (!lists[sizeClass]) Refill(sizeClass);
    FreeBlock* block = lists[sizeClass];
    if (!block) return std::malloc(ClassBytes(sizeClass));
    lists[sizeClass] = block->next;
    --count[sizeClass];
    return Unpoison(block, sizeClass);
  }
  void Give(void* p, std::size_t sizeClass) {
    auto* block = static_cast<FreeBlock*>(p);
    block->next = lists[sizeClass];
    Poison(block, sizeClass);
    lists[sizeClass] = block;
    if (++count[sizeClass] == 2 * kBatch) Spill(sizeClass);
  }
  void Refill(std::size_t sizeClass) {
    Depot& depot = TheDepot();
    QELMutexLock lock(depot.mutex);
    FreeBlock* batch = depot.batches[sizeClass];
    if (!batch) return;
    depot.batches[sizeClass] = batch->nextBatch;
    --depot.count[sizeClass];
    lists[sizeClass] = batch;
    count[sizeClass] = kBatch;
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
      if (depot.count[sizeClass] < kDepotBatches) {
        batch->nextBatch = depot.batches[sizeClass];
        depot.batches[sizeClass] = batch;
        ++depot.count[sizeClass];
        return;
      }
    }
    FreeChain(batch, sizeClass);
  }
};

// Set once the thread's pool is gone: its last frees go to the heap.
thread_local bool tPoolGone = false;
thread_local ThreadPool tPool;

ThreadPool::~ThreadPool() {
  tPoolGone = true;
  for (std::size_t c = 0; c < kClasses; ++c) FreeChain(lists[c], c);
}

}  // namespace

void* qelhost::PoolAllocate(std::size_t size) noexcept {
  const std::size_t sizeClass = size == 0 ? 0 : (size - 1) / kGranule;
  if (sizeClass >= kClasses || tPoolGone) return std::malloc(size);
  return tPool.Take(sizeClass);
}

void qelhost::PoolFree(void* block, std::size_t size) noexcept {
  if (!block) return;
  const std::size_t sizeClass = size == 0 ? 0 : (size - 1) / kGranule;
  if (sizeClass >= kClasses || tPoolGone) {
    std::free(block);
    return;
  }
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
