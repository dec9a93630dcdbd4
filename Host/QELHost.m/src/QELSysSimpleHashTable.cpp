// A chained hash table of untyped entries. Each node keeps its entry's key,
// so rehashing and RemoveAll never call the caller's functions, and its
// position in a dense array, so that Get is one lookup.
#include "QELSysSimpleHashTable.h"

#include <cstdlib>
#include <new>

struct QELSysSimpleHashTable::Node {
  void* entry;
  std::uint32_t key;
  int position;
  Node* next;
};

namespace {

void* NewBuckets(int capacity) {
  return std::calloc(static_cast<std::size_t>(capacity), sizeof(void*));
}

}  // namespace

QELSysSimpleHashTable::QELSysSimpleHashTable(int capacity, HashFunction hash, EqualFunction equal)
    : _hash(hash), _equal(equal) {
  _capacity = capacity > 0 ? capacity : 1;
  _buckets = static_cast<Node**>(NewBuckets(_capacity));
  if (!_buckets) _capacity = 0;
}

QELSysSimpleHashTable::~QELSysSimpleHashTable() {
  RemoveAll();
  std::free(_buckets);
  std::free(_dense);
}

QELSysSimpleHashTable::Node* QELSysSimpleHashTable::Find(const void* entry, std::uint32_t key,
                                                         Node*** link) const {
  if (_capacity == 0) return nullptr;
  Node** at = &_buckets[key % static_cast<std::uint32_t>(_capacity)];
  for (; *at; at = &(*at)->next) {
    if ((*at)->key == key && _equal((*at)->entry, entry)) {
      if (link) *link = at;
      return *at;
    }
  }
  if (link) *link = at;  // the end of the chain
  return nullptr;
}

void* QELSysSimpleHashTable::InsertAndReturn(void* entry) {
  if (!entry || _capacity == 0) return nullptr;
  const std::uint32_t key = _hash(entry);
  Node** tail = nullptr;
  if (Node* found = Find(entry, key, &tail)) return found->entry;
  if (_size == _denseCapacity) {
    const int grown = _denseCapacity ? _denseCapacity * 2 : 16;
    // An array of pointers: sizeof(Node*) is its element's size.
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    const std::size_t bytes = sizeof(Node*) * static_cast<std::size_t>(grown);
    auto* dense = static_cast<Node**>(std::realloc(_dense, bytes));
    if (!dense) return nullptr;
    _dense = dense;
    _denseCapacity = grown;
  }
  auto* node = static_cast<Node*>(std::malloc(sizeof(Node)));
  if (!node) return nullptr;
  *node = Node{entry, key, _size, nullptr};
  *tail = node;  // at the end of its chain, so a key's entries keep their order
  _dense[_size++] = node;
  return entry;
}

void* QELSysSimpleHashTable::Locate(const void* entry) const {
  if (!entry) return nullptr;
  Node* found = Find(entry, _hash(entry), nullptr);
  return found ? found->entry : nullptr;
}

void* QELSysSimpleHashTable::Remove(const void* entry) {
  if (!entry) return nullptr;
  Node** link = nullptr;
  Node* node = Find(entry, _hash(entry), &link);
  if (!node) return nullptr;
  *link = node->next;
  Node* last = _dense[--_size];
  _dense[node->position] = last;
  last->position = node->position;
  void* removed = node->entry;
  std::free(node);
  return removed;
}

void* QELSysSimpleHashTable::KeyLocate(std::uint32_t key) const {
  if (_capacity == 0) return nullptr;
  for (Node* n = _buckets[key % static_cast<std::uint32_t>(_capacity)]; n; n = n->next)
    if (n->key == key) return n->entry;
  return nullptr;
}

void* QELSysSimpleHashTable::NextWithKey(const void* entry) const {
  if (!entry || _capacity == 0) return nullptr;
  const std::uint32_t key = _hash(entry);
  Node* n = _buckets[key % static_cast<std::uint32_t>(_capacity)];
  while (n && n->entry != entry) n = n->next;
  if (!n) return nullptr;
  for (n = n->next; n; n = n->next)
    if (n->key == key) return n->entry;
  return nullptr;
}

void* QELSysSimpleHashTable::Get(int position) const {
  return position >= 0 && position < _size ? _dense[position]->entry : nullptr;
}

void QELSysSimpleHashTable::RemoveAll() {
  for (int i = 0; i < _size; ++i) std::free(_dense[i]);
  _size = 0;
  for (int i = 0; i < _capacity; ++i) _buckets[i] = nullptr;
}

int QELSysSimpleHashTable::ReAllocate(int capacity) {
  if (capacity < 1) return -1;
  auto** buckets = static_cast<Node**>(NewBuckets(capacity));
  if (!buckets) return -1;
  // Walk the old chains in order and append to the new ones, so that the
  // entries of one key keep their relative order.
  for (int b = 0; b < _capacity; ++b) {
    for (Node* n = _buckets[b]; n;) {
      Node* next = n->next;
      Node** at = &buckets[n->key % static_cast<std::uint32_t>(capacity)];
      while (*at) at = &(*at)->next;
      n->next = nullptr;
      *at = n;
      n = next;
    }
  }
  std::free(_buckets);
  _buckets = buckets;
  _capacity = capacity;
  return 0;
}
