// The count of the objects that share one resource by copying: a queue's
// sender command, a batch notification's message array.
#pragma once

#include <atomic>
#include <new>
#include <utility>

// Made at the first copy: until then the one holder owns the resource alone
// and needs no count. The last holder to leave frees the resource.
//
// Memory ordering: leaving is an acquire-release decrement, so that the last
// holder sees everything the others did with the resource before they left.
struct QELShareCount {
  std::atomic<int> holders;

  // Joins the share of the holder whose count is `slot`, for a new copy;
  // makes the count at the first copy. Throws std::bad_alloc when it cannot
  // be made, as any copy that cannot be made does. Any thread.
  static QELShareCount* Join(QELShareCount*& slot) {
    std::atomic_ref<QELShareCount*> shared(slot);
    // Acquire, with the release of the exchange below by the copy that made
    // the count: its holders are counted from there.
    QELShareCount* count = shared.load(std::memory_order_acquire);
    if (!count) {
      auto* made = new QELShareCount{1};  // the one holder so far
      // Release: publishes the count made; a failure acquires the other's.
      if (shared.compare_exchange_strong(count, made, std::memory_order_acq_rel))
        count = made;
      else
        delete made;  // another copy of the same holder made it first
    }
    count->holders.fetch_add(1, std::memory_order_relaxed);
    return count;
  }

  // Leaves the share and clears `slot`; true when the caller was the last
  // holder (or the only one), which then frees the resource.
  static bool Leave(QELShareCount*& slot) {
    QELShareCount* count = std::exchange(slot, nullptr);
    if (!count) return true;
    // Release: this holder's use of the resource; acquire, for the last one:
    // every other holder's.
    if (count->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    delete count;
    return true;
  }
};
