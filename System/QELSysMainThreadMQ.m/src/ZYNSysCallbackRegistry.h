// The typed queue's callback registry: its entries, keyed by interned type
// name, and the walk over the entries of one name.
#pragma once

#include <cstdint>
#include <utility>

#include "QELSysSimpleHashTable.h"
#include "ZYNSysMainThreadMsgQ.h"
#include "ZYNSysSharedPtr.h"

// The registry's key of an interned type name of `length` bytes.
std::uint32_t ZYNSysTypeKey(const char* typeName, std::uint64_t length);

// One registration: a callback under an interned type name. Counted: the
// table owns one reference while the entry is in it, and each delivery in
// progress holds one of its own.
struct ZYNSysCallbackEntry : public ZYNSysRefCounted {
  ZYNSysCallbackEntry(const char* typeName, std::uint64_t length,
                      ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback> callback)
      : _typeName(typeName),
        _length(length),
        _callback(std::move(callback)),
        _key(ZYNSysTypeKey(typeName, length)) {}

  // The fields below start a line apart from the count: the main thread
  // changes the count on every delivery, and every post reads these.
  alignas(64) const char* _typeName;  // interned: equal names are equal pointers
  std::uint64_t _length;
  ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback> _callback;  // never null
  // The key of the name, computed once: every lookup of the entry hashes it.
  std::uint32_t _key;
};

// The registry table's hash and equality of entries: an entry hashes to
// its name's key, and two entries are equal when both name and callback are.
std::uint32_t ZYNSysCallbackEntryHash(const void* entry);
int ZYNSysCallbackEntryEqual(const void* a, const void* b);

// A type name as the registry looks it up: its interned copy, null when
// the name could not be interned, and its key.
struct ZYNSysTypeName {
  explicit ZYNSysTypeName(const char* name);
  const char* interned = nullptr;
  std::uint32_t key = 0;
};

// Walks the entries of one type name. Takes no lock and no reference: its
// user holds the registry lock while it walks and uses the entries.
class ZYNSysCallbackIterator {
 public:
  ZYNSysCallbackIterator(const QELSysSimpleHashTable& table, const ZYNSysTypeName& name);
  ZYNSysCallbackEntry* Current() const { return _current; }
  void Next();

 private:
  void SkipOtherNames();

  const QELSysSimpleHashTable& _table;
  ZYNSysCallbackEntry* _current = nullptr;
  const char* _typeName;
};
