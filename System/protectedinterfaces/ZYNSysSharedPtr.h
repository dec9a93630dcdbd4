/// @file
/// The reference-counted base and the intrusive shared pointer of the typed
/// main-thread queue; shared with the host framework.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "QELUtilities.h"

/// Base of objects shared between threads by reference count. Made with a
/// count of 1, which belongs to whoever made the object; the last Release
/// destroys it through the virtual destructor, on the thread that drops it.
///
/// Memory ordering: the count changes only by sequentially consistent
/// read-modify-write operations, so the destroying thread sees every write
/// that the other holders made before they let go.
class __attribute__((visibility("default"))) ZYNSysRefCounted {
 public:
  /// Makes the object with a count of 1, its maker's.
  ZYNSysRefCounted() = default;
  ZYNSysRefCounted(const ZYNSysRefCounted&) = delete;
  ZYNSysRefCounted& operator=(const ZYNSysRefCounted&) = delete;
  virtual ~ZYNSysRefCounted() = default;

  /// Takes one more reference. Any thread.
  void AddRef() { _refCount.fetch_add(1, std::memory_order_seq_cst); }
  /// Drops one reference, and destroys the object when that was the last.
  /// Any thread.
  /// @return The count after the decrement; the object is destroyed when
  ///         that is zero or less.
  std::int32_t Release() {
    const std::int32_t left = _refCount.fetch_sub(1, std::memory_order_seq_cst) - 1;
    if (left <= 0) delete this;
    return left;
  }
  /// The references held now. Any thread.
  /// @return Their count.
  std::int32_t RefCount() const { return _refCount.load(std::memory_order_seq_cst); }

 private:
  std::atomic<std::int32_t> _refCount{1};
};

/// Intrusive shared pointer to a ZYNSysRefCounted object. Construction from a
/// raw pointer adopts the reference its maker holds (no increment); copies
/// take one more; destruction drops one. The thread that owns it: a pointer
/// is one holder's, and a copy may go to another thread.
template <typename T>
class ZYNSysSharedPtr {
 public:
  /// A null pointer.
  ZYNSysSharedPtr() = default;
  /// Adopts the reference the caller holds (no increment).
  /// @param adopted The object; null for a null pointer.
  explicit ZYNSysSharedPtr(T* adopted) : _obj(adopted) {}
  /// Takes one more reference on the other pointer's object.
  /// @param other The pointer copied.
  ZYNSysSharedPtr(const ZYNSysSharedPtr& other) : _obj(other._obj) {
    if (_obj) _obj->AddRef();
  }
  /// Takes one more reference on the other pointer's object, of a type that
  /// converts to T; only where the raw pointer converts, so that a pointer
  /// to an unrelated type is refused at the call instead of inside this
  /// constructor.
  /// @param other The pointer copied.
  template <typename U>
  ZYNSysSharedPtr(const ZYNSysSharedPtr<U>& other)  // NOLINT: converts like a raw pointer
      requires std::is_convertible_v<U*, T*> : _obj(other.Get()) {
    if (_obj) _obj->AddRef();
  }
  /// Takes the other pointer's reference over, leaving it null.
  /// @param other The pointer moved from.
  ZYNSysSharedPtr(ZYNSysSharedPtr&& other) noexcept : _obj(other._obj) { other._obj = nullptr; }
  /// Drops the reference held, if any.
  ~ZYNSysSharedPtr() { Reset(); }

  /// Holds the other pointer's object, with a reference of its own, and
  /// drops the one it held. Assigning the same object, itself included,
  /// returns at the first test.
  /// @param other The pointer copied.
  /// @return This pointer.
  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment)
  ZYNSysSharedPtr& operator=(const ZYNSysSharedPtr& other) {
    if (_obj == other._obj) return *this;
    T* old = _obj;
    _obj = other._obj;
    if (_obj) _obj->AddRef();
    if (old) old->Release();
    return *this;
  }
  /// Takes the other pointer's reference over, leaving it null, and drops
  /// the one it held.
  /// @param other The pointer moved from.
  /// @return This pointer.
  ZYNSysSharedPtr& operator=(ZYNSysSharedPtr&& other) noexcept {
    if (this != &other) {
      T* old = _obj;
      _obj = other._obj;
      other._obj = nullptr;
      if (old) old->Release();
    }
    return *this;
  }

  /// The object; a null pointer is a fatal error (QELFatalError).
  /// @return The object, still held by the pointer.
  T* operator->() const {
    if (!_obj)
      QELFatalError("AssertionFailed:_obj", nullptr, nullptr, nullptr,
                    "system\\protectedinterfaces\\ZYNSysSharedPtr", 417);
    return _obj;
  }
  /// The object; a null pointer is a fatal error (QELFatalError).
  /// @return The object, still held by the pointer.
  T& operator*() const { return *operator->(); }
  /// The object, still held by the pointer.
  /// @return It, or null.
  T* Get() const { return _obj; }
  /// Whether the pointer holds an object.
  /// @return True when it does.
  explicit operator bool() const { return _obj != nullptr; }

  /// Drops the reference held, if any, and leaves the pointer null.
  void Reset() {
    T* old = _obj;
    _obj = nullptr;
    if (old) old->Release();
  }

  /// Whether two pointers hold the same object.
  /// @param other The other pointer.
  /// @return True when they do, or are both null.
  template <typename U>
  bool operator==(const ZYNSysSharedPtr<U>& other) const {
    return _obj == other.Get();
  }
  /// Whether the pointer is null.
  /// @return True when it is.
  bool operator==(std::nullptr_t) const { return _obj == nullptr; }

 private:
  T* _obj = nullptr;
};
