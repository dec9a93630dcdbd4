// The host's allocation of its own objects: the allocation-failure test
// switch, shared by every host allocation that it counts (the class-level
// allocations of commands and notifications, the state and the further
// segments of each thread message queue and QELPoolAllocate), and the
// per-thread pools that commands, notifications, thread messages and
// QELPoolAllocate's blocks come from.
#pragma once

#include <cstddef>

namespace qelhost {

// Counts one allocation; false when the switch says that this one must fail.
// Any thread.
bool CountAllocation();

// A block of `size` bytes, or null when memory runs out. Small blocks come
// from the calling thread's pool, refilled from blocks that other threads
// freed or from new slabs, so that objects made on one thread and freed on
// another (a producer's message, freed where it was handled) cost no heap
// call in steady state. Any thread.
void* PoolAllocate(std::size_t size) noexcept;
// Gives back a block from PoolAllocate of the same `size`. Any thread.
void PoolFree(void* block, std::size_t size) noexcept;

}  // namespace qelhost
