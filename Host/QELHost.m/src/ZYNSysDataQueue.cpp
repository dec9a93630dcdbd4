// A first-in first-out queue of untyped pointers on a growable ring.
#include "ZYNSysDataQueue.h"

#include <cstdlib>

namespace {
constexpr int kKeptCapacity = 1024;
}  // namespace

ZYNSysDataQueue::~ZYNSysDataQueue() {
  std::free(_ring);
}

HRESULT ZYNSysDataQueue::PushBack(void* value) {
  if (_count == _capacity) {
    const int grown = _capacity ? _capacity * 2 : 16;
    auto* ring = static_cast<void**>(std::malloc(sizeof(void*) * static_cast<std::size_t>(grown)));
    if (!ring) return E_FAIL;
    for (int i = 0; i < _count; ++i) ring[i] = _ring[(_head + i) & (_capacity - 1)];
    std::free(_ring);
    _ring = ring;
    _capacity = grown;
    _head = 0;
  }
  _ring[(_head + _count) & (_capacity - 1)] = value;
  ++_count;
  return S_OK;
}

HRESULT ZYNSysDataQueue::PopFront(void** value) {
  if (_count == 0) return E_FAIL;
  if (value) *value = _ring[_head];
  _head = (_head + 1) & (_capacity - 1);
  if (--_count == 0 && _capacity > kKeptCapacity) {
    // Drained after a burst: give the ring back; ordinary use keeps a small one.
    std::free(_ring);
    _ring = nullptr;
    _capacity = 0;
    _head = 0;
  }
  return S_OK;
}

void* ZYNSysDataQueue::operator[](int position) const {
  if (position < 0 || position >= _count) return nullptr;
  return _ring[(_head + position) & (_capacity - 1)];
}
