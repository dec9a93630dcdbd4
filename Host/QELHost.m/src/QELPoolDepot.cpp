// The pools' depot: the blocks that cross threads, and the slabs that
// blocks are cut from and given back to the system in.
#include "QELPoolDepot.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "QELPlatform.h"

namespace qelhost::pool {

// The head of a slab; its blocks follow.
struct Slab {
  Slab* next;        // the class's slabs, or those a sweep found idle
  std::size_t free;  // during a sweep: its blocks found in the depot
};

namespace {

// Per class, the depot keeps this many batches of heap chunks; beyond, they
// go back to the heap. Slab blocks stay until a sweep (see the header).
constexpr std::size_t kDepotBatches = 256;
// Per class, fully free slabs that a sweep keeps, and how many times what
// the last sweep left (or the reserve's blocks) starts the next one.
constexpr std::size_t kReserveSlabs = 32;
constexpr std::size_t kSweepGrowth = 4;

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

}  // namespace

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

void FreeChain(FreeBlock* block, std::size_t sizeClass) {
  while (block) {
    FreeBlock* next = block->next;
    std::free(Unpoison(block, sizeClass));
    block = next;
  }
}

FreeBlock* Depot::Take(std::size_t sizeClass, std::size_t* n) {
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

FreeBlock* Depot::Cut(std::size_t sizeClass, std::size_t* n) {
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

bool Depot::GiveBatch(FreeBlock* batch, std::size_t sizeClass) {
  if (!kSlabs && count[sizeClass] >= kDepotBatches) return false;
  batch->nextBatch = batches[sizeClass];
  batches[sizeClass] = batch;
  ++count[sizeClass];
  return true;
}

void Depot::GiveLoose(FreeBlock* chain, std::size_t n, std::size_t sizeClass) {
  if (!chain) return;
  FreeBlock* last = chain;
  while (last->next) last = last->next;
  last->next = loose[sizeClass];
  loose[sizeClass] = chain;
  looseCount[sizeClass] += n;
}

Slab* Depot::TakeIdleSlabs(std::size_t sizeClass) {
  if (!kSlabs) return nullptr;
  const std::size_t reserve = kReserveSlabs * SlabBlocks(sizeClass);
  const std::size_t level = swept[sizeClass] > reserve ? swept[sizeClass] : reserve;
  if (count[sizeClass] * kBatch + looseCount[sizeClass] <= kSweepGrowth * level) return nullptr;
  Slab* idle = Sweep(sizeClass);
  swept[sizeClass] = count[sizeClass] * kBatch + looseCount[sizeClass];
  return idle;
}

Slab* Depot::Sweep(std::size_t sizeClass) {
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

Depot& TheDepot() {
  // Made in place, so that the first allocation of a process whose memory
  // has run out fails as any other (null) instead of throwing; never
  // destroyed, for the threads that retire their pools at exit.
  alignas(Depot) static unsigned char storage[sizeof(Depot)];
  static Depot* const depot = new (storage) Depot;
  return *depot;
}

}  // namespace qelhost::pool
