// The qel_bench binary's malloc: the C library's own, with a count of the
// allocations made while counting is on, so that each row can say how many
// allocations a message costs (the library's, the peer's and the message's
// own, on every thread). Defined in the executable, these functions replace
// malloc for the whole process, shared libraries and operator new included,
// the way the C library supports replacing its allocator; free, which the
// replacement must also provide, only forwards. The host's pools map their
// memory themselves: their takes are counted by the host (QELPoolTakes).
//
// Memory ordering: the flag and the counters are relaxed. The main thread
// turns counting on before it starts a round and reads the counters after
// every producer finished it; the producer pool's mutex orders both, so the
// count holds every allocation of the round.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <malloc.h>

#include "BenchHarness.h"
#include "QELUtilities.h"

extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* block, std::size_t size) noexcept;
void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept;
void* __libc_valloc(std::size_t size) noexcept;
void* __libc_pvalloc(std::size_t size) noexcept;
void __libc_free(void* block) noexcept;
}

namespace {

// Off outside the counted rounds: then an allocation costs one relaxed load
// more than the C library's.
std::atomic<bool> gCounting{false};

// A counter per thread slot, each on a cache line of its own, so that
// producers counting at once do not share a line (which would slow the
// allocating rows down more than the others).
constexpr unsigned kSlots = 64;
struct alignas(64) Slot {
  std::atomic<std::uint64_t> count{0};
};
Slot gSlots[kSlots];
std::atomic<unsigned> gNextSlot{0};
thread_local unsigned tSlot = kSlots;  // kSlots: none yet

void Count() {
  if (!gCounting.load(std::memory_order_relaxed)) return;
  if (tSlot == kSlots) tSlot = gNextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  gSlots[tSlot].count.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t Total() {
  std::uint64_t total = 0;
  for (const Slot& slot : gSlots) total += slot.count.load(std::memory_order_relaxed);
  return total;
}

// The totals when counting began; main thread.
std::uint64_t gStart = 0;
std::uint64_t gPoolStart = 0;

}  // namespace

// Exported, though the build hides what it does not name: a replacement
// that the shared libraries do not see counts only this executable's own
// calls (clang hides a definition that the C library declared first, GCC
// does not).
#pragma GCC visibility push(default)
extern "C" {

void* malloc(std::size_t size) noexcept {
  Count();
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  Count();
  return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) noexcept {
  Count();
  return __libc_realloc(block, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  Count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  Count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  Count();
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *block = p;
  return 0;
}

void* valloc(std::size_t size) noexcept {
  Count();
  return __libc_valloc(size);
}

void* pvalloc(std::size_t size) noexcept {
  Count();
  return __libc_pvalloc(size);
}

void free(void* block) noexcept {
  __libc_free(block);
}

}  // extern "C"
#pragma GCC visibility pop

namespace qelbench {

void StartCountingAllocations() {
  gStart = Total();
  gPoolStart = QELPoolTakes();
  gCounting.store(true, std::memory_order_relaxed);
}

Allocations StopCountingAllocations() {
  gCounting.store(false, std::memory_order_relaxed);
  return {Total() - gStart, QELPoolTakes() - gPoolStart};
}

}  // namespace qelbench
