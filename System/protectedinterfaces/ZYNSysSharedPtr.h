// The reference-counted base and the intrusive shared pointer of the typed
// main-thread queue; shared with the host framework.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "QELUtilities.h"

// Base of objects shared between threads by reference count. Made with a
// count of 1, which belongs to whoever made the object; the last Release
// destroys it through the virtual destructor, on the thread that drops it.
//
// Memory ordering: the count changes only by sequentially consistent
// read-modify-write operations, so the destroying thread sees every write
// that the other holders made before they let go.
class __attribute__((visibility("default"))) ZYNSysRefCounted {
 public:
  ZYNSysRefCounted() = default;
  ZYNSysRefCounted(const ZYNSysRefCounted&) = delete;
  ZYNSysRefCounted& operator=(const ZYNSysRefCounted&) = delete;
  virtual ~ZYNSysRefCounted() = default;

  // Any thread.
  void AddRef() { _refCount.fetch_add(1, std::memory_order_seq_cst); }
  // Any thread. Gives the count after the decrement; destroys the object
  // when that is zero or less.
  std::int32_t Release() {
    const std::int32_t left = _refCount.fetch_sub(1, std::memory_order_seq_cst) - 1;
    if (left <= 0) delete this;
    return left;
  }
  // Any thread.
  std::int32_t RefCount() const { return _refCount.load(std::memory_order_seq_cst); }

 private:
  std::atomic<std::int32_t> _refCount{1};
};

// Intrusive shared pointer to a ZYNSysRefCounted object. Construction from a
// raw pointer adopts the reference its maker holds (no increment); copies
// take one more; destruction drops one. The thread that owns it: a pointer
// is one holder's, and a copy may go to another thread.
template <typename T>
class ZYNSysSharedPtr {
 public:
  ZYNSysSharedPtr() = default;
  explicit ZYNSysSharedPtr(T* adopted) : _obj(adopted) {}
  ZYNSysSharedPtr(const ZYNSysSharedPtr& other) : _obj(other._obj) {
    if (_obj) _obj->AddRef();
  }
  // Only where the raw pointer converts, so that a pointer to an unrelated
  // type is refused at the call instead of inside this constructor.
  template <typename U>
  ZYNSysSharedPtr(const ZYNSysSharedPtr<U>& other)  // NOLINT: converts like a raw pointer
      requires std::is_convertible_v<U*, T*> : _obj(other.Get()) {
    if (_obj) _obj->AddRef();
  }
  ZYNSysSharedPtr(ZYNSysSharedPtr&& other) noexcept : _obj(other._obj) { other._obj = nullptr; }
  ~ZYNSysSharedPtr() { Reset(); }

  // Assigning the same object, itself included, returns at the first test.
  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment)
  ZYNSysSharedPtr& operator=(const ZYNSysSharedPtr& other) {
    if (_obj == other._obj) return *this;
    T* old = _obj;
    _obj = other._obj;
    if (_obj) _obj->AddRef();
    if (old) old->Release();
    return *this;
  }
  ZYNSysSharedPtr& operator=(ZYNSysSharedPtr&& other) noexcept {
    if (this != &other) {
      T* old = _obj;
      _obj = other._obj;
      other._obj = nullptr;
      if (old) old->Release();
    }
    return *this;
  }

  T* operator->() const {
    if (!_obj)
      QELFatalError("AssertionFailed:_obj", nullptr, nullptr, nullptr,
                    "system\\protectedinterfaces\\ZYNSysSharedPtr", 417);
    return _obj;
  }
  T& operator*() const { return *operator->(); }
  T* Get() const { return _obj; }
  explicit operator bool() const { return _obj != nullptr; }

  // Drops the reference held, if any, and leaves the pointer null.
  void Reset() {
    T* old = _obj;
    _obj = nullptr;
    if (old) old->Release();
  }

  template <typename U>
  bool operator==(const ZYNSysSharedPtr<U>& other) const {
    return _obj == other.Get();
  }
  bool operator==(std::nullptr_t) const { return _obj == nullptr; }

 private:
  T* _obj = nullptr;
};
