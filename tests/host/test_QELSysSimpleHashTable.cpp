#include "QELSysSimpleHashTable.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// An entry: equal entries have the same id; the key is chosen by the test,
// so that many entries share a key and many keys share a bucket.
struct Entry {
  std::uint32_t key;
  int id;
};

int g_hashCalls = 0;
int g_equalCalls = 0;

std::uint32_t HashEntry(const void* entry) {
  ++g_hashCalls;
  return static_cast<const Entry*>(entry)->key;
}

int EqualEntries(const void* a, const void* b) {
  ++g_equalCalls;
  return static_cast<const Entry*>(a)->id == static_cast<const Entry*>(b)->id;
}

// Tables of every capacity behave alike; capacity 1 puts every key in one
// bucket, and keys that differ by a multiple of the capacity collide in the
// others.
class HostHashTableTest : public ::testing::TestWithParam<int> {
 protected:
  HostHashTableTest() : _table(GetParam(), &HashEntry, &EqualEntries) {}

  Entry* Add(std::uint32_t key, int id) {
    _entries.push_back(std::make_unique<Entry>(Entry{key, id}));
    Entry* entry = _entries.back().get();
    EXPECT_EQ(_table.InsertAndReturn(entry), entry) << "id " << id;
    return entry;
  }

  // Keys that share a bucket whatever the table reduces keys to, when the
  // reduction is modulo the capacity.
  std::vector<std::uint32_t> CollidingKeys() const {
    const auto c = static_cast<std::uint32_t>(GetParam());
    return {3, 3 + c, 3 + 2 * c, 3 + 1024 * c, 0, 0xFFFFFFFFu};
  }

  // Fills the table: for each colliding key, as many entries as its index
  // plus one. Gives the entries by key.
  std::map<std::uint32_t, std::set<Entry*>> Fill() {
    std::map<std::uint32_t, std::set<Entry*>> byKey;
    int id = 0;
    const std::vector<std::uint32_t> keys = CollidingKeys();
    for (std::size_t k = 0; k < keys.size(); ++k)
      for (std::size_t n = 0; n <= k; ++n) byKey[keys[k]].insert(Add(keys[k], ++id));
    return byKey;
  }

  // The entries that the key walk gives, checking that none comes twice.
  std::set<Entry*> WalkKey(std::uint32_t key) const {
    std::set<Entry*> seen;
    for (void* e = _table.KeyLocate(key); e != nullptr; e = _table.NextWithKey(e)) {
      auto* entry = static_cast<Entry*>(e);
      EXPECT_EQ(entry->key, key) << "the walk of one key gave an entry of another";
      if (!seen.insert(entry).second) {
        ADD_FAILURE() << "the walk gave id " << entry->id << " twice";
        break;
      }
    }
    return seen;
  }

  // Every position from 0 to Size() - 1 gives a distinct entry.
  std::set<Entry*> AllByPosition() const {
    std::set<Entry*> seen;
    for (int position = 0; position < _table.Size(); ++position) {
      auto* entry = static_cast<Entry*>(_table.Get(position));
      EXPECT_NE(entry, nullptr) << "position " << position;
      EXPECT_TRUE(seen.insert(entry).second) << "position " << position << " repeats an entry";
    }
    EXPECT_EQ(_table.Get(-1), nullptr);
    EXPECT_EQ(_table.Get(_table.Size()), nullptr);
    return seen;
  }

  QELSysSimpleHashTable _table;
  std::vector<std::unique_ptr<Entry>> _entries;
};

INSTANTIATE_TEST_SUITE_P(Capacities, HostHashTableTest, ::testing::Values(1, 7, 8, 64),
                         [](const ::testing::TestParamInfo<int>& tested) {
                           return "Capacity" + std::to_string(tested.param);
                         });

TEST_P(HostHashTableTest, InsertGivesTheEntryOrTheEqualOnePresent) {
  EXPECT_EQ(_table.Capacity(), GetParam());
  Entry* first = Add(5, 1);
  Add(5, 2);
  EXPECT_EQ(_table.Size(), 2);

  Entry duplicate{5, 1};
  EXPECT_EQ(_table.InsertAndReturn(&duplicate), first);
  EXPECT_EQ(_table.Size(), 2);
  EXPECT_EQ(_table.InsertAndReturn(nullptr), nullptr);
  EXPECT_EQ(_table.Size(), 2);
}

TEST_P(HostHashTableTest, LocateFindsTheStoredEntry) {
  const Entry probe{3, 1};
  EXPECT_EQ(_table.Locate(&probe), nullptr);
  auto byKey = Fill();
  for (const auto& [key, entries] : byKey) {
    for (Entry* entry : entries) {
      const Entry copy = *entry;
      EXPECT_EQ(_table.Locate(&copy), entry);
    }
  }
  const Entry absentSameKey{3, 999};
  const Entry absentOtherKey{77, 1000};
  EXPECT_EQ(_table.Locate(&absentSameKey), nullptr);
  EXPECT_EQ(_table.Locate(&absentOtherKey), nullptr);
}

TEST_P(HostHashTableTest, RemoveGivesTheStoredEntryOnce) {
  auto byKey = Fill();
  const int size = _table.Size();
  Entry* target = *byKey[3].begin();
  const Entry probe = *target;
  EXPECT_EQ(_table.Remove(&probe), target);
  EXPECT_EQ(_table.Size(), size - 1);
  EXPECT_EQ(_table.Locate(&probe), nullptr);
  EXPECT_EQ(_table.Remove(&probe), nullptr);
  EXPECT_EQ(_table.Size(), size - 1);

  byKey[3].erase(target);
  for (const auto& [key, entries] : byKey) EXPECT_EQ(WalkKey(key), entries) << "key " << key;
}

TEST_P(HostHashTableTest, KeyWalkGivesExactlyTheEntriesOfOneKey) {
  auto byKey = Fill();
  for (const auto& [key, entries] : byKey) EXPECT_EQ(WalkKey(key), entries) << "key " << key;

  // Keys without entries, some of them sharing a bucket with filled keys.
  const auto c = static_cast<std::uint32_t>(GetParam());
  for (std::uint32_t key : {3 + 3 * c, 1u, 3 + 1023 * c}) {
    if (byKey.count(key) == 0) {
      EXPECT_EQ(_table.KeyLocate(key), nullptr) << "key " << key;
    }
  }
}

TEST_P(HostHashTableTest, KeyWalkAfterRemovals) {
  auto byKey = Fill();
  // Take out every other entry of each key.
  for (auto& [key, entries] : byKey) {
    bool drop = true;
    for (auto it = entries.begin(); it != entries.end();) {
      if (drop) {
        const Entry probe = **it;
        EXPECT_EQ(_table.Remove(&probe), *it);
        it = entries.erase(it);
      } else {
        ++it;
      }
      drop = !drop;
    }
  }
  for (const auto& [key, entries] : byKey) EXPECT_EQ(WalkKey(key), entries) << "key " << key;
}

TEST_P(HostHashTableTest, PositionsCoverEveryEntryOnce) {
  EXPECT_EQ(_table.Get(0), nullptr);
  auto byKey = Fill();
  std::set<Entry*> all;
  for (const auto& [key, entries] : byKey) all.insert(entries.begin(), entries.end());
  EXPECT_EQ(AllByPosition(), all);

  // Removals renumber the rest without losing any.
  for (Entry* entry : {*byKey[3].begin(), *byKey[0].rbegin(), *byKey[0xFFFFFFFFu].begin()}) {
    const Entry probe = *entry;
    ASSERT_EQ(_table.Remove(&probe), entry);
    all.erase(entry);
  }
  EXPECT_EQ(AllByPosition(), all);
}

TEST_P(HostHashTableTest, RemoveAllCallsNeitherHashNorEquality) {
  Fill();
  // The entries are gone before the table forgets them.
  _entries.clear();
  const int hashes = g_hashCalls;
  const int equals = g_equalCalls;
  _table.RemoveAll();
  EXPECT_EQ(g_hashCalls, hashes);
  EXPECT_EQ(g_equalCalls, equals);
  EXPECT_EQ(_table.Size(), 0);
  EXPECT_EQ(_table.Get(0), nullptr);
  EXPECT_EQ(_table.KeyLocate(3), nullptr);

  // And the table is usable again.
  Entry* entry = Add(3, 1);
  const Entry probe{3, 1};
  EXPECT_EQ(_table.Locate(&probe), entry);
  EXPECT_EQ(_table.Size(), 1);
}

TEST_P(HostHashTableTest, ReAllocateKeepsEveryEntry) {
  auto byKey = Fill();
  for (int i = 0; i < 200; ++i)
    byKey[static_cast<std::uint32_t>(i % 37)].insert(Add(i % 37, 1000 + i));
  const int size = _table.Size();
  for (int capacity : {1, 3, 256, GetParam()}) {
    ASSERT_EQ(_table.ReAllocate(capacity), 0);
    EXPECT_EQ(_table.Capacity(), capacity);
    EXPECT_EQ(_table.Size(), size);
    for (const auto& [key, entries] : byKey) {
      EXPECT_EQ(WalkKey(key), entries) << "key " << key << ", capacity " << capacity;
      for (Entry* entry : entries) {
        const Entry probe = *entry;
        EXPECT_EQ(_table.Locate(&probe), entry);
      }
    }
    EXPECT_EQ(static_cast<int>(AllByPosition().size()), size);
  }
}

}  // namespace
