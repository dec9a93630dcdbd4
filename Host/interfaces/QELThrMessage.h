/// @file
/// Thread messages: the counted objects that thread message queues carry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "QELHostExport.h"

/// A message carried between threads. Made with one reference; `Release`
/// destroys it when the last one goes, on whichever thread drops it. A class
/// of one's own derives from it, gives its class name, and streams its
/// contents (`StreamToBuffer`, `GetVersion`) for the journals, with a
/// factory registered for its name (QELThrMessage_RegisterFactory) to
/// rebuild it.
///
/// Any thread: a message does not change once put, and its count is atomic.
///
/// Memory ordering: the count changes by sequentially consistent atomic
/// operations, so the thread that destroys a message sees every write made
/// by the threads that held it.
class QEL_HOST_API QELThrMessage {
 public:
  /// Makes a message with one reference, its maker's.
  QELThrMessage() = default;
  QELThrMessage(const QELThrMessage&) = delete;
  QELThrMessage& operator=(const QELThrMessage&) = delete;

  // Virtual operations, in slot order.
  /// The name of the message's class, which the journals and the factories
  /// know it by.
  /// @return The name, valid while the class's library is loaded.
  virtual const char* GetClassName() const = 0;
  /// The name of the library of the message's class; a journal needs it
  /// non-empty to read the message back.
  /// @return The name ("QELHost" unless a class says otherwise).
  virtual const char* GetLoadName() const;
  /// Whether the message is of class `className` or derives from it, by
  /// name: a QELThrGenericMessage rebuilt for a class bears its name too.
  /// @param className A class name; null bears none.
  /// @return Non-zero when it is.
  virtual int IsAKindOf(const char* className) const;
  /// Serialises the message's contents. The default streams none.
  /// @param buffer Receives a new malloc buffer, the caller's to free; null
  ///        on failure.
  /// @param size Receives the buffer's size in bytes.
  /// @return 0, or -1 on failure.
  virtual int StreamToBuffer(char** buffer, std::uint32_t* size) const;
  /// The version of the streamed form, handed to the factory with the bytes.
  /// @param version Receives it (0 unless a class says otherwise).
  virtual void GetVersion(unsigned short& version) const;
  /// Takes one more reference.
  virtual void AddRef();
  /// The references held now.
  /// @return Their count.
  virtual int RefCount() const;
  /// Drops one reference, and destroys the message when it was the last,
  /// on the calling thread.
  /// @return The count after the drop.
  virtual int Release();

  /// The name of this class.
  /// @return "QELThrMessage".
  static const char* ClassName() { return "QELThrMessage"; }

  /// Messages come from the host's per-thread pools: a message made by a
  /// producer and dropped on the thread that handled it costs no heap call
  /// in steady state. Any thread.
  /// @param size The message's size.
  /// @return The block; throws std::bad_alloc when memory runs out.
  static void* operator new(std::size_t size);
  /// As the throwing form, but gives null when memory runs out. Any thread.
  /// @param size The message's size.
  /// @param tag std::nothrow.
  /// @return The block, or null.
  static void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept;
  /// Gives a block back to the pools. Any thread.
  /// @param p The block.
  /// @param size The size it was allocated with.
  static void operator delete(void* p, std::size_t size) noexcept;

 protected:
  /// Run by the last Release, never by a delete of the caller's.
  virtual ~QELThrMessage();

 private:
  std::atomic<int> _refCount{1};
};

/// Counted handle to a thread message. Construction from a pointer adopts
/// the reference the caller holds; copies take one more. The thread that
/// owns it: a handle is one holder's, and a copy may go to another thread.
class QEL_HOST_API QELThrMessage_var {
 public:
  /// An empty handle.
  QELThrMessage_var() = default;
  /// Adopts the reference the caller holds on `message`.
  /// @param message The message; null for an empty handle.
  QELThrMessage_var(QELThrMessage* message) : _ptr(message) {}  // NOLINT: adopts by design
  /// Takes one more reference on the other handle's message.
  /// @param other The handle copied.
  QELThrMessage_var(const QELThrMessage_var& other) : _ptr(other._ptr) {
    if (_ptr) _ptr->AddRef();
  }
  /// Takes the other handle's reference over, leaving it empty.
  /// @param other The handle moved from.
  QELThrMessage_var(QELThrMessage_var&& other) noexcept : _ptr(other._ptr) { other._ptr = nullptr; }
  /// Holds the other handle's message, with a reference of its own, and
  /// drops the one it held. Self-assignment is safe: the new reference is
  /// taken before the old one is dropped.
  /// @param other The handle copied.
  /// @return This handle.
  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment)
  QELThrMessage_var& operator=(const QELThrMessage_var& other) {
    if (other._ptr) other._ptr->AddRef();
    QELThrMessage* old = _ptr;
    _ptr = other._ptr;
    if (old) old->Release();
    return *this;
  }
  /// Takes the other handle's reference over, leaving it empty, and drops
  /// the one it held.
  /// @param other The handle moved from.
  /// @return This handle.
  QELThrMessage_var& operator=(QELThrMessage_var&& other) noexcept {
    if (this != &other) {
      QELThrMessage* old = _ptr;
      _ptr = other._ptr;
      other._ptr = nullptr;
      if (old) old->Release();
    }
    return *this;
  }
  /// Drops the reference held, if any.
  ~QELThrMessage_var() {
    if (_ptr) _ptr->Release();
  }

  /// The message, still held by the handle.
  /// @return It, or null.
  QELThrMessage* GetPointer() const { return _ptr; }
  /// The message, still held by the handle.
  /// @return It, or null.
  QELThrMessage* operator->() const { return _ptr; }
  /// The message, still held by the handle.
  /// @return It, or null.
  operator QELThrMessage*() const { return _ptr; }  // NOLINT: conversion by design
  /// Gives up the reference without dropping it: the caller's from then on.
  /// @return The message, or null; the handle is left empty.
  QELThrMessage* Detach() {
    QELThrMessage* p = _ptr;
    _ptr = nullptr;
    return p;
  }

 private:
  QELThrMessage* _ptr = nullptr;
};

/// A message of the framework's interaction machinery (a TTI message): a
/// 64-bit payload, streamed as its 8 bytes. No factory is registered for
/// it, so a replay rebuilds it as a QELThrGenericMessage. Any thread.
class QEL_HOST_API QELSysThrMsgTTI : public QELThrMessage {
 public:
  /// Makes a message with one reference, its maker's.
  /// @param payload What it carries.
  explicit QELSysThrMsgTTI(std::uint64_t payload = 0) : _payload(payload) {}
  const char* GetClassName() const override { return ClassName(); }
  int StreamToBuffer(char** buffer, std::uint32_t* size) const override;
  /// What it carries.
  /// @return The payload.
  std::uint64_t Payload() const { return _payload; }
  /// The name of this class.
  /// @return "QELSysThrMsgTTI".
  static const char* ClassName() { return "QELSysThrMsgTTI"; }

 private:
  std::uint64_t _payload;
};

/// A message rebuilt from a buffer whose class has no registered factory:
/// it keeps the class name, load name, version and bytes it was made from,
/// and streams them back unchanged. It bears its class's name
/// (`IsAKindOf`), so only a dynamic_cast tells it from the class itself.
/// Any thread.
class QEL_HOST_API QELThrGenericMessage : public QELThrMessage {
 public:
  /// Makes a generic message with copies of what it is given, with one
  /// reference, the caller's.
  /// @param className The class name; null refuses.
  /// @param loadName The load name; null keeps an empty one.
  /// @param data The bytes.
  /// @param size Their count; negative refuses.
  /// @param version The version of the streamed form.
  /// @return The message, or null when refused or when memory runs out.
  static QELThrGenericMessage* Create(const char* className, const char* loadName, const char* data,
                                      std::int32_t size, unsigned short version);
  const char* GetClassName() const override { return _className; }
  const char* GetLoadName() const override { return _loadName; }
  int StreamToBuffer(char** buffer, std::uint32_t* size) const override;
  void GetVersion(unsigned short& version) const override { version = _version; }
  /// The bytes it was made from.
  /// @return Them, valid while the message lives.
  const char* Data() const { return _data; }
  /// The count of the bytes it was made from.
  /// @return The count.
  std::int32_t Size() const { return _size; }

 protected:
  /// Run by the last Release.
  ~QELThrGenericMessage() override;

 private:
  QELThrGenericMessage() = default;
  char* _className = nullptr;
  char* _loadName = nullptr;
  char* _data = nullptr;
  std::int32_t _size = 0;
  unsigned short _version = 0;
};

/// Rebuilds a message of its class from its load name, bytes, size and
/// version: a new message with one reference, the caller's, or null. Keeps
/// no reference to the bytes. Called on the thread that rebuilds.
using QELThrMessageFactory = QELThrMessage* (*)(const char* loadName, const char* data,
                                                std::int32_t size, unsigned short version);

/// Releases each message of a null-terminated malloc array, clearing its
/// entry, then frees the array. The thread that owns the array, with its
/// references.
/// @param messages The array; null does nothing.
QEL_HOST_API void QELReleaseMessages(QELThrMessage** messages);

/// Registers the factory of a class name, which replaces any earlier one.
/// Any thread.
/// @param className The class name, copied; null does nothing.
/// @param factory The factory; null unregisters the name's.
extern "C" QEL_HOST_API void QELThrMessage_RegisterFactory(const char* className,
                                                           QELThrMessageFactory factory);

/// A message rebuilt by the factory registered for `className`, or, for an
/// unknown class, a QELThrGenericMessage. Any thread.
/// @param className The class name.
/// @param loadName The load name; null is given to a factory as empty.
/// @param data The bytes.
/// @param size Their count.
/// @param version The version of the streamed form.
/// @return A new message with one reference, the caller's; null when
///         `className` is null, the size is negative, the factory gives
///         none or memory runs out.
extern "C" QEL_HOST_API QELThrMessage* QELThrMessage_GetExternalMessageFromBuffer(
    const char* className, const char* loadName, const char* data, std::int32_t size,
    unsigned short version);
