/// @file
/// The object model's root class and its meta-classes.
#pragma once

#include <atomic>
#include <cstddef>

#include "QELHostExport.h"

/// One meta-class per class name, made on first request and kept for the
/// life of the process. Any thread: it never changes once made.
class QEL_HOST_API QELMetaClass {
 public:
  /// The class's identifier, derived from its name, the same in every run.
  /// @return The identifier.
  const GUID& ClassId() const { return _classId; }
  /// The class's name, interned: one pointer per name in the process.
  /// @return The name.
  const char* ClassName() const { return _className; }
  /// The meta-class of the class's parent.
  /// @return It, or null for a root class.
  const QELMetaClass* Parent() const { return _parent; }
  /// The kind given when the meta-class was made.
  /// @return The kind.
  int Kind() const { return _kind; }
  /// The size of an instance, as given when the meta-class was made.
  /// @return The size in bytes.
  std::size_t InstanceSize() const { return _instanceSize; }
  /// The name of the framework the class belongs to, interned.
  /// @return The name; empty when none was given.
  const char* FrameworkName() const { return _frameworkName; }
  /// Order in which the meta-class was registered; lets a caller see that
  /// a parent was registered before its child.
  /// @return The order, from 1.
  int Serial() const { return _serial; }

  /// Whether this class or one of its ancestors bears `name`.
  /// @param name A class name; null bears none.
  /// @return Non-zero when one does.
  int IsAKindOf(const char* name) const;

 private:
  friend QEL_HOST_API QELMetaClass* fct_RetrieveMetaObject(const char* className, int kind,
                                                           QELMetaClass* parent, const char* unused,
                                                           const char* frameworkName,
                                                           std::size_t instanceSize);
  QELMetaClass() = default;

  GUID _classId{};
  const char* _className = nullptr;
  const QELMetaClass* _parent = nullptr;
  int _kind = 0;
  std::size_t _instanceSize = 0;
  const char* _frameworkName = nullptr;
  int _serial = 0;
};

/// The meta-class of `className`, made by the first call for that name; later
/// calls return the same object and ignore their other arguments. Any thread.
/// @param className The class's name, interned by the call.
/// @param kind The class's kind.
/// @param parent The meta-class of its parent; null for a root class.
/// @param unused Not used.
/// @param frameworkName The framework it belongs to; null for none.
/// @param instanceSize The size of an instance.
/// @return The meta-class, kept for the life of the process; null when the
///         name is null or memory runs out.
QEL_HOST_API QELMetaClass* fct_RetrieveMetaObject(const char* className, int kind,
                                                  QELMetaClass* parent, const char* unused,
                                                  const char* frameworkName,
                                                  std::size_t instanceSize);

/// Root of commands and notifications. The class-level allocator returns null
/// on failure instead of throwing, so `new` of a derived class yields null and
/// runs no constructor when memory runs out. Small objects come from per-thread
/// pools, so that a notification made and dropped per message costs no heap
/// call; the size given back is that of the object's own class.
///
/// Any thread: the class-level members, and an object's members (which read
/// only its class) on whichever thread holds it.
class QEL_HOST_API QELBaseUnknown {
 public:
  QELBaseUnknown() = default;
  /// Copies nothing: the object has no state of its own.
  QELBaseUnknown(const QELBaseUnknown&) = default;
  /// Copies nothing: the object has no state of its own.
  /// @return This object.
  QELBaseUnknown& operator=(const QELBaseUnknown&) = default;
  virtual ~QELBaseUnknown();

  /// The meta-class of the object's class.
  /// @return The meta-class.
  virtual const QELMetaClass* GetMetaObject() const;
  /// The name of the object's class.
  /// @return The name, interned.
  virtual const char* IsA() const;
  /// Whether the object's class, or one of its ancestors, bears `className`.
  /// @param className A class name.
  /// @return Non-zero when one does.
  virtual int IsAKindOf(const char* className) const;

  /// The meta-class of this class. Any thread.
  /// @return The meta-class.
  static QELMetaClass* MetaObject();
  /// The name of this class. Any thread.
  /// @return The name, interned.
  static const char* ClassName();

  /// The class-level allocator: a block from the host's pools. Any thread.
  /// @param size The object's size.
  /// @return The block, or null when memory runs out.
  static void* operator new(std::size_t size) noexcept;
  /// Gives a block back to the pools. Any thread.
  /// @param p The block; null is ignored.
  /// @param size The size it was allocated with.
  static void operator delete(void* p, std::size_t size) noexcept;

  /// Test switch: the `nth` counted allocation from now fails. Counted are
  /// the class-level allocations, the state and the further segments of
  /// each thread message queue and every QELPoolAllocate. Any thread.
  /// @param nth 1 for the next allocation; 0 turns the switch off.
  static void FailAllocation(int nth);
  /// Number of class-level allocations not yet freed, for leak checks in
  /// tests: exact for the threads the caller has synchronized with. Any
  /// thread.
  /// @return The count.
  static long LiveAllocations();
};
