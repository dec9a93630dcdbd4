/// @file
/// A hash table of untyped entries, with caller-given hash and equality.
#pragma once

#include <cstdint>

#include "QELHostExport.h"

/// A hash table of untyped entries, with caller-given hash and equality.
/// Entries are opaque pointers owned by the caller. Not thread-safe: any
/// thread, holding the caller's own lock around every call.
class QEL_HOST_API QELSysSimpleHashTable {
 public:
  /// The hash of an entry.
  using HashFunction = std::uint32_t (*)(const void* entry);
  /// Whether two entries are equal: non-zero when they are.
  using EqualFunction = int (*)(const void* a, const void* b);

  /// Makes an empty table.
  /// @param capacity Its buckets at first.
  /// @param hash The hash of an entry.
  /// @param equal Whether two entries are equal.
  QELSysSimpleHashTable(int capacity, HashFunction hash, EqualFunction equal);
  QELSysSimpleHashTable(const QELSysSimpleHashTable&) = delete;
  QELSysSimpleHashTable& operator=(const QELSysSimpleHashTable&) = delete;
  ~QELSysSimpleHashTable();

  /// Inserts `entry` unless an equal one is present.
  /// @param entry The entry.
  /// @return The inserted entry, the equal entry already present, or null
  ///         when it refuses (a null entry, or no memory).
  void* InsertAndReturn(void* entry);
  /// Finds the entry equal to `entry`.
  /// @param entry What it must equal.
  /// @return The entry, or null.
  void* Locate(const void* entry) const;
  /// Removes the entry equal to `entry`.
  /// @param entry What it must equal.
  /// @return The removed entry, or null.
  void* Remove(const void* entry);
  /// Finds the first entry whose hash is `key`.
  /// @param key The hash.
  /// @return The entry, or null.
  void* KeyLocate(std::uint32_t key) const;
  /// Finds the next entry after `entry` whose hash equals that of `entry`.
  /// @param entry An entry in the table.
  /// @return The next entry, or null.
  void* NextWithKey(const void* entry) const;
  /// The entries held.
  /// @return Their count.
  int Size() const { return _size; }
  /// The entry at `position`, in no set order.
  /// @param position From 0 to Size() - 1.
  /// @return The entry; null out of range.
  void* Get(int position) const;
  /// Forgets every entry without calling the hash or equality function.
  void RemoveAll();
  /// Rehashes into `capacity` buckets.
  /// @param capacity The buckets.
  /// @return 0, or -1 when memory runs out (the table is then unchanged).
  int ReAllocate(int capacity);
  /// The buckets.
  /// @return Their count.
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
