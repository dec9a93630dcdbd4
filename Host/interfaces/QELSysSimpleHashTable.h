// A hash table of untyped entries, with caller-given hash and equality.
#pragma once

#include <cstdint>

#include "QELHostExport.h"

// Entries are opaque pointers owned by the caller. Not thread-safe: any
// thread, holding the caller's own lock around every call.
class QEL_HOST_API QELSysSimpleHashTable {
 public:
  using HashFunction = std::uint32_t (*)(const void* entry);
  using EqualFunction = int (*)(const void* a, const void* b);

  QELSysSimpleHashTable(int capacity, HashFunction hash, EqualFunction equal);
  QELSysSimpleHashTable(const QELSysSimpleHashTable&) = delete;
  QELSysSimpleHashTable& operator=(const QELSysSimpleHashTable&) = delete;
  ~QELSysSimpleHashTable();

  // Inserts `entry` unless an equal one is present. Gives the inserted
  // entry, the equal entry already present, or null when it refuses (a null
  // entry, or no memory).
  void* InsertAndReturn(void* entry);
  // The entry equal to `entry`, or null.
  void* Locate(const void* entry) const;
  // Removes the entry equal to `entry`; gives the removed entry, or null.
  void* Remove(const void* entry);
  // The first entry whose hash is `key`, or null.
  void* KeyLocate(std::uint32_t key) const;
  // The next entry after `entry` whose hash equals that of `entry`, or null.
  // `entry` must be in the table.
  void* NextWithKey(const void* entry) const;
  int Size() const { return _size; }
  // The entry at `position`, from 0 to Size() - 1, in no set order; null
  // out of range.
  void* Get(int position) const;
  // Forgets every entry without calling the hash or equality function.
  void RemoveAll();
  // Rehashes into `capacity` buckets. Gives 0, or -1 when memory runs out
  // (the table is then unchanged).
  int ReAllocate(int capacity);
  int Capacity() const { return _capacity; }

 private:
  struct Node;
  Node* Find(const void* entry, std::uint32_t key, Node*** link) const;

  HashFunction _hash;
  EqualFunction _equal;
  Node** _buckets = nullptr;
  int _capacity = 0;
  int _size = 0;
  // Entries by position, for Get; each node knows its position.
  Node** _dense = nullptr;
  int _denseCapacity = 0;
};
