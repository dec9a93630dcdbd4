// The pools' shared part: the size classes, the blocks and the depot through
// which blocks cross threads, cut from slabs. Private to QELPool.cpp, which
// holds the thread pools, and QELPoolDepot.cpp, which holds the depot.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstddef>

#include "QELSanitizers.h"
#include "QELThreads.h"

namespace qelhost::pool {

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
constexpr bool kSlabs = !QEL_UNDER_ASAN;

struct Slab;
struct ThreadPool;

struct FreeBlock {
  FreeBlock* next;
  FreeBlock* nextBatch;  // in the first block of a batch in the depot
};
static_assert(sizeof(FreeBlock) <= kMinBlock);

inline std::size_t ClassBytes(std::size_t sizeClass) {
  return kMinBlock + sizeClass * kGranule;
}
inline std::size_t ClassOf(std::size_t size) {
  return size <= kMinBlock ? 0 : (size - kMinBlock + kGranule - 1) / kGranule;
}

// Free blocks are poisoned for the address sanitizer past their links,
// which stay readable so that the leak checker follows them.
inline void Poison(FreeBlock* block, std::size_t sizeClass) {
  ASAN_POISON_MEMORY_REGION(block + 1, ClassBytes(sizeClass) - sizeof(FreeBlock));
}
inline void* Unpoison(FreeBlock* block, std::size_t sizeClass) {
  ASAN_UNPOISON_MEMORY_REGION(block, ClassBytes(sizeClass));
  return block;
}

// Unmaps slabs that a sweep took out of the depot; outside its mutex.
// Slabs next to each other in the list are mostly next to each other in
// memory too, and a run of them takes one call.
void UnmapSlabs(Slab* slab);
// Gives a chain of heap chunks back to the heap.
void FreeChain(FreeBlock* block, std::size_t sizeClass);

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
  FreeBlock* Take(std::size_t sizeClass, std::size_t* n) QEL_REQUIRES(mutex);
  // Takes a whole batch; false when the depot is full of heap chunks.
  bool GiveBatch(FreeBlock* batch, std::size_t sizeClass) QEL_REQUIRES(mutex);
  // Takes a chain of `n` loose blocks, poisoned already.
  void GiveLoose(FreeBlock* chain, std::size_t n, std::size_t sizeClass) QEL_REQUIRES(mutex);
  // The slabs to unmap when the class's free blocks pass the threshold
  // (see above), taken out of the depot; null mostly.
  Slab* TakeIdleSlabs(std::size_t sizeClass) QEL_REQUIRES(mutex);
  // The steps of Take and TakeIdleSlabs that work on the slabs.
  FreeBlock* Cut(std::size_t sizeClass, std::size_t* n) QEL_REQUIRES(mutex);
  Slab* Sweep(std::size_t sizeClass) QEL_REQUIRES(mutex);
};

// The process's depot. Any thread.
Depot& TheDepot();

}  // namespace qelhost::pool
