// Thread messages: the counted objects that thread message queues carry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "QELHostExport.h"

// A message carried between threads. Made with one reference; `Release`
// destroys it when the last one goes, on whichever thread drops it.
//
// Any thread: a message does not change once put, and its count is atomic.
//
// Memory ordering: the count changes by sequentially consistent atomic
// operations, so the thread that destroys a message sees every write made
// by the threads that held it.
class QEL_HOST_API QELThrMessage {
 public:
  QELThrMessage() = default;
  QELThrMessage(const QELThrMessage&) = delete;
  QELThrMessage& operator=(const QELThrMessage&) = delete;

  // Virtual operations, in slot order.
  virtual const char* GetClassName() const = 0;
  virtual const char* GetLoadName() const;
  // Non-zero when the message is of class `className` or derives from it.
  virtual int IsAKindOf(const char* className) const;
  // Serialises the message into a new malloc buffer owned by the caller;
  // gives 0, or -1 on failure (then `*buffer` is null).
  virtual int StreamToBuffer(char** buffer, std::uint32_t* size) const;
  virtual void GetVersion(unsigned short& version) const;
  virtual void AddRef();
  virtual int RefCount() const;
  // Drops one reference; gives the count after the drop.
  virtual int Release();

  static const char* ClassName() { return "QELThrMessage"; }

  // Messages come from the host's per-thread pools: a message made by a
  // producer and dropped on the thread that handled it costs no heap call
  // in steady state. The throwing form throws std::bad_alloc when memory
  // runs out, the nothrow form gives null. Any thread.
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept;
  static void operator delete(void* p, std::size_t size) noexcept;

 protected:
  virtual ~QELThrMessage();

 private:
  std::atomic<int> _refCount{1};
};

// Counted handle to a thread message. Construction from a pointer adopts
// the reference the caller holds; copies take one more. The thread that
// owns it: a handle is one holder's, and a copy may go to another thread.
class QEL_HOST_API QELThrMessage_var {
 public:
  QELThrMessage_var() = default;
  QELThrMessage_var(QELThrMessage* message) : _ptr(message) {}  // NOLINT: adopts by design
  QELThrMessage_var(const QELThrMessage_var& other) : _ptr(other._ptr) {
    if (_ptr) _ptr->AddRef();
  }
  QELThrMessage_var(QELThrMessage_var&& other) noexcept : _ptr(other._ptr) { other._ptr = nullptr; }
  // Self-assignment is safe: the new reference is taken before the old one
  // is dropped.
  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment)
  QELThrMessage_var& operator=(const QELThrMessage_var& other) {
    if (other._ptr) other._ptr->AddRef();
    QELThrMessage* old = _ptr;
    _ptr = other._ptr;
    if (old) old->Release();
    return *this;
  }
  QELThrMessage_var& operator=(QELThrMessage_var&& other) noexcept {
    if (this != &other) {
      QELThrMessage* old = _ptr;
      _ptr = other._ptr;
      other._ptr = nullptr;
      if (old) old->Release();
    }
    return *this;
  }
  ~QELThrMessage_var() {
    if (_ptr) _ptr->Release();
  }

  QELThrMessage* GetPointer() const { return _ptr; }
  QELThrMessage* operator->() const { return _ptr; }
  operator QELThrMessage*() const { return _ptr; }  // NOLINT: conversion by design
  // Gives up the reference without dropping it.
  QELThrMessage* Detach() {
    QELThrMessage* p = _ptr;
    _ptr = nullptr;
    return p;
  }

 private:
  QELThrMessage* _ptr = nullptr;
};

// A message of the framework's interaction machinery: a 64-bit payload.
// Any thread.
class QEL_HOST_API QELSysThrMsgTTI : public QELThrMessage {
 public:
  explicit QELSysThrMsgTTI(std::uint64_t payload = 0) : _payload(payload) {}
  const char* GetClassName() const override { return ClassName(); }
  int StreamToBuffer(char** buffer, std::uint32_t* size) const override;
  std::uint64_t Payload() const { return _payload; }
  static const char* ClassName() { return "QELSysThrMsgTTI"; }

 private:
  std::uint64_t _payload;
};

// A message rebuilt from a buffer whose class has no registered factory:
// it keeps the class name, load name, version and bytes it was made from,
// and streams them back unchanged. Any thread.
class QEL_HOST_API QELThrGenericMessage : public QELThrMessage {
 public:
  // Null when memory runs out.
  static QELThrGenericMessage* Create(const char* className, const char* loadName, const char* data,
                                      std::int32_t size, unsigned short version);
  const char* GetClassName() const override { return _className; }
  const char* GetLoadName() const override { return _loadName; }
  int StreamToBuffer(char** buffer, std::uint32_t* size) const override;
  void GetVersion(unsigned short& version) const override { version = _version; }
  const char* Data() const { return _data; }
  std::int32_t Size() const { return _size; }

 protected:
  ~QELThrGenericMessage() override;

 private:
  QELThrGenericMessage() = default;
  char* _className = nullptr;
  char* _loadName = nullptr;
  char* _data = nullptr;
  std::int32_t _size = 0;
  unsigned short _version = 0;
};

// Rebuilds a message of class `className` from its bytes. Gives a new
// message, or null. Keeps no reference to `data`.
using QELThrMessageFactory = QELThrMessage* (*)(const char* loadName, const char* data,
                                                std::int32_t size, unsigned short version);

// Releases each message of a null-terminated malloc array, clearing its
// entry, then frees the array; null does nothing. The thread that owns
// the array, with its references.
QEL_HOST_API void QELReleaseMessages(QELThrMessage** messages);

// Registers the factory of a class name (null unregisters). Any thread.
extern "C" QEL_HOST_API void QELThrMessage_RegisterFactory(const char* className,
                                                           QELThrMessageFactory factory);

// A message rebuilt by the factory registered for `className`, or, for an
// unknown class, a QELThrGenericMessage. Null when `className` is null, the
// size is negative or memory runs out. Any thread.
extern "C" QEL_HOST_API QELThrMessage* QELThrMessage_GetExternalMessageFromBuffer(
    const char* className, const char* loadName, const char* data, std::int32_t size,
    unsigned short version);
