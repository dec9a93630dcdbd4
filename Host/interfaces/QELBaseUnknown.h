// The object model's root class and its meta-classes.
#pragma once

#include <atomic>
#include <cstddef>

#include "QELHostExport.h"

// One meta-class per class name, made on first request and kept for the
// life of the process. Any thread: it never changes once made.
class QEL_HOST_API QELMetaClass {
 public:
  const GUID& ClassId() const { return _classId; }
  const char* ClassName() const { return _className; }
  const QELMetaClass* Parent() const { return _parent; }
  int Kind() const { return _kind; }
  std::size_t InstanceSize() const { return _instanceSize; }
  const char* FrameworkName() const { return _frameworkName; }
  // Order in which the meta-class was registered, from 1; lets a caller see
  // that a parent was registered before its child.
  int Serial() const { return _serial; }

  // Non-zero when this class or one of its ancestors bears `name`.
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

// The meta-class of `className`, made by the first call for that name; later
// calls return the same object and ignore their other arguments. Any thread.
QEL_HOST_API QELMetaClass* fct_RetrieveMetaObject(const char* className, int kind,
                                                  QELMetaClass* parent, const char* unused,
                                                  const char* frameworkName,
                                                  std::size_t instanceSize);

// Root of commands and notifications. The class-level allocator returns null
// on failure instead of throwing, so `new` of a derived class yields null and
// runs no constructor when memory runs out. Small objects come from per-thread
// pools, so that a notification made and dropped per message costs no heap
// call; the size given back is that of the object's own class.
//
// Any thread: the class-level members, and an object's members (which read
// only its class) on whichever thread holds it.
class QEL_HOST_API QELBaseUnknown {
 public:
  QELBaseUnknown() = default;
  QELBaseUnknown(const QELBaseUnknown&) = default;
  QELBaseUnknown& operator=(const QELBaseUnknown&) = default;
  virtual ~QELBaseUnknown();

  virtual const QELMetaClass* GetMetaObject() const;
  virtual const char* IsA() const;
  virtual int IsAKindOf(const char* className) const;

  static QELMetaClass* MetaObject();
  static const char* ClassName();

  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* p, std::size_t size) noexcept;

  // Test switch: the `nth` counted allocation from now fails (1 is the next
  // one); 0 turns the switch off. Counted are the class-level allocations,
  // the state and the further segments of each thread message queue and
  // every QELPoolAllocate.
  static void FailAllocation(int nth);
  // Number of class-level allocations not yet freed, for leak checks in
  // tests: exact for the threads the caller has synchronized with.
  static long LiveAllocations();
};
