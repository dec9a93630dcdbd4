// The string dictionary: interned copies of texts, one pointer for equal
// texts, and the key they are hashed by.
#include "QELUtilities.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "QELThreads.h"

// The dictionary is an open-addressing table of interned entries. Readers
// probe it without a lock; writers insert under a mutex and publish each
// slot with a release store, so that a reader that sees a slot sees the
// entry behind it. A full table is copied into one twice its size and
// published the same way; old tables and entries are never freed, so a
// reader still on an old table reads valid memory.
namespace {

struct DicoEntry {
  std::uint32_t key;
  std::size_t length;
  char text[1];  // length + 1 bytes
};

struct DicoTable {
  std::size_t mask;
  std::atomic<DicoEntry*>* slots;
  DicoTable* previous;  // the table this one replaced, kept for readers still on it
};

struct Dico {
  std::atomic<DicoTable*> table{nullptr};
  QELMutex mutex;
  std::size_t count QEL_GUARDED_BY(mutex) = 0;
};

Dico& TheDico() {
  static auto* dico = new Dico;  // lives until the process ends
  return *dico;
}

DicoTable* NewTable(std::size_t capacity) {
  auto* table = new (std::nothrow) DicoTable;
  if (!table) return nullptr;
  table->mask = capacity - 1;
  table->previous = nullptr;
  table->slots = new (std::nothrow) std::atomic<DicoEntry*>[capacity];
  if (!table->slots) {
    delete table;
    return nullptr;
  }
  for (std::size_t i = 0; i < capacity; ++i)
    table->slots[i].store(nullptr, std::memory_order_relaxed);
  return table;
}

// The entry that holds `text`, or null, with `*empty` then the slot where
// it would go. The entry is the one the probe compared: a reader without
// the lock must not load the slot again, since a writer may have filled
// the empty slot with another text meanwhile.
DicoEntry* Probe(const DicoTable* table, const char* text, std::size_t length, std::uint32_t key,
                 std::atomic<DicoEntry*>** empty) {
  for (std::size_t i = key & table->mask;; i = (i + 1) & table->mask) {
    DicoEntry* entry = table->slots[i].load(std::memory_order_acquire);
    if (!entry) {
      *empty = &table->slots[i];
      return nullptr;
    }
    if (entry->key == key && entry->length == length && std::memcmp(entry->text, text, length) == 0)
      return entry;
  }
}

}  // namespace

const char* AddStringInDico(const char* text, int /*unused*/) {
  std::uint32_t key = 0;
  return QELInternWithKey(text, &key);
}

const char* QELInternWithKey(const char* text, std::uint32_t* keyOut) {
  if (!text) return nullptr;
  int length = static_cast<int>(std::strlen(text));
  const std::uint32_t key = ComputeStringKey(text, length);
  *keyOut = key;
  const auto size = static_cast<std::size_t>(length);
  Dico& dico = TheDico();

  std::atomic<DicoEntry*>* slot = nullptr;
  if (const DicoTable* table = dico.table.load(std::memory_order_acquire)) {
    if (DicoEntry* found = Probe(table, text, size, key, &slot)) return found->text;
  }

  QELMutexLock lock(dico.mutex);
  DicoTable* table = dico.table.load(std::memory_order_relaxed);
  if (!table || (dico.count + 1) * 2 > table->mask + 1) {
    DicoTable* grown = NewTable(table ? (table->mask + 1) * 2 : 1024);
    if (!grown) return nullptr;
    if (table) {
      for (std::size_t i = 0; i <= table->mask; ++i) {
        DicoEntry* entry = table->slots[i].load(std::memory_order_relaxed);
        if (entry && !Probe(grown, entry->text, entry->length, entry->key, &slot))
          slot->store(entry, std::memory_order_relaxed);
      }
    }
    grown->previous = table;
    dico.table.store(grown, std::memory_order_release);
    table = grown;
  }
  if (DicoEntry* found = Probe(table, text, size, key, &slot)) return found->text;
  auto* entry = static_cast<DicoEntry*>(std::malloc(sizeof(DicoEntry) + size));
  if (!entry) return nullptr;
  entry->key = key;
  entry->length = size;
  std::memcpy(entry->text, text, size + 1);
  slot->store(entry, std::memory_order_release);
  ++dico.count;
  return entry->text;
}

// MurmurHash3's 32-bit mix: fast, and every input bit affects every key bit.
std::uint32_t ComputeStringKey(const char* text, int& length) {
  if (!text) {
    length = 0;
    return 0;
  }
  if (length < 0) length = static_cast<int>(std::strlen(text));
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const int blocks = length / 4;
  std::uint32_t h = 0x9747b28cU;
  constexpr std::uint32_t c1 = 0xcc9e2d51U;
  constexpr std::uint32_t c2 = 0x1b873593U;
  for (int i = 0; i < blocks; ++i) {
    std::uint32_t k = 0;
    std::memcpy(&k, bytes + static_cast<std::size_t>(i) * 4, 4);
    k *= c1;
    k = (k << 15) | (k >> 17);
    k *= c2;
    h ^= k;
    h = (h << 13) | (h >> 19);
    h = h * 5 + 0xe6546b64U;
  }
  const unsigned char* tail = bytes + static_cast<std::size_t>(blocks) * 4;
  std::uint32_t k = 0;
  switch (length & 3) {
    case 3:
      k ^= static_cast<std::uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= static_cast<std::uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = (k << 15) | (k >> 17);
      k *= c2;
      h ^= k;
      break;
    default:
      break;
  }
  h ^= static_cast<std::uint32_t>(length);
  h ^= h >> 16;
  h *= 0x85ebca6bU;
  h ^= h >> 13;
  h *= 0xc2b2ae35U;
  h ^= h >> 16;
  return h;
}
