/*
 * Compares the queue with a std::deque that receives the same pushes and pops, so order, count and
 * indexing are judged against a known model. The fixture supplies distinct addresses as values;
 * they are compared but not dereferenced. The patterned tests vary the lengths of the runs to move
 * the front before the queue grows, then drain it completely.
 */
#include "ZYNSysDataQueue.h"

#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

class HostDataQueueTest : public ::testing::Test {
 protected:
  HostDataQueueTest() : _slots(4096) {}

  void* Value(int i) { return &_slots[static_cast<std::size_t>(i)]; }

  // Checks count, indexing from the front and the bounds against a model.
  void ExpectSame(const std::deque<void*>& model) {
    // A failed ASSERT leaves only this helper; the calling test carries on with its next step.
    ASSERT_EQ(_queue.Count(), static_cast<int>(model.size()));
    for (std::size_t i = 0; i < model.size(); ++i)
      ASSERT_EQ(_queue[static_cast<int>(i)], model[i]) << "position " << i;
    // Indexes just outside the contents, on both sides, must give null.
    EXPECT_EQ(_queue[-1], nullptr);
    EXPECT_EQ(_queue[_queue.Count()], nullptr);
  }

  ZYNSysDataQueue _queue;
  std::vector<int> _slots;
};

TEST_F(HostDataQueueTest, EmptyQueueRefusesPopAndLeavesTheValue) {
  EXPECT_EQ(_queue.Count(), 0);
  EXPECT_EQ(_queue[0], nullptr);
  // A recognisable value placed beforehand shows whether a failed pop wrote to its output.
  void* value = Value(7);
  EXPECT_NE(_queue.PopFront(&value), S_OK);
  EXPECT_EQ(value, Value(7));

  ASSERT_EQ(_queue.PushBack(Value(1)), S_OK);
  ASSERT_EQ(_queue.PopFront(&value), S_OK);
  EXPECT_EQ(value, Value(1));
  value = Value(8);
  EXPECT_NE(_queue.PopFront(&value), S_OK) << "emptied again";
  EXPECT_EQ(value, Value(8));
}

TEST_F(HostDataQueueTest, FirstInFirstOut) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(_queue.PushBack(Value(i)), S_OK);
  for (int i = 0; i < 10; ++i) {
    void* value = nullptr;
    ASSERT_EQ(_queue.PopFront(&value), S_OK);
    EXPECT_EQ(value, Value(i));
  }
  EXPECT_EQ(_queue.Count(), 0);
}

// Runs of pushes and pops that move the front round the ring, so that the
// queue grows while its contents wrap past the end of its storage.
struct Pattern {
  const char* name;
  std::vector<int> steps;  // positive: push that many; negative: pop that many
};

void PrintTo(const Pattern& c, std::ostream* out) {
  *out << c.name;
}

class HostDataQueueWrapTest : public HostDataQueueTest,
                              public ::testing::WithParamInterface<Pattern> {};

INSTANTIATE_TEST_SUITE_P(
    Patterns, HostDataQueueWrapTest,
    ::testing::Values(Pattern{"GrowFromEmpty", {1000}},
                      Pattern{"GrowWhileWrapped", {5, -3, 6, -2, 40, -30, 200}},
                      Pattern{"FrontAtEveryOffset",
                              {3, -2, 5, -4, 7, -6, 9, -8, 17, -16, 33, -32, 65, -64, 129}},
                      Pattern{"DrainAndRefill", {100, -100, 100, -50, 300, -350, 64}}),
    ::testing::PrintToStringParamName());

TEST_P(HostDataQueueWrapTest, KeepsOrderAndIndexing) {
  std::deque<void*> model;
  int next = 0;
  // In GrowWhileWrapped the count goes 5, 2, 8, 6, 46, 16, 216, so the large last push begins
  // after 35 pops have moved the front.
  for (int step : GetParam().steps) {
    for (int i = 0; i < step; ++i) {
      // The modulo keeps the index inside the 4096 slots. The longest pattern pushes 1000 values,
      // so no address repeats and a misplaced element cannot pass as another.
      ASSERT_EQ(_queue.PushBack(Value(next % 4096)), S_OK);
      model.push_back(Value(next % 4096));
      ++next;
    }
    // Only one of the two loops runs for a step: -3 skips the pushes and pops three times.
    for (int i = 0; i < -step; ++i) {
      void* value = nullptr;
      ASSERT_EQ(_queue.PopFront(&value), S_OK);
      ASSERT_EQ(value, model.front());
      model.pop_front();
    }
    ExpectSame(model);
  }
  // Empties what the pattern left, 216 values for GrowWhileWrapped, to check the order of elements
  // that the steps did not pop.
  while (!model.empty()) {
    void* value = nullptr;
    ASSERT_EQ(_queue.PopFront(&value), S_OK);
    ASSERT_EQ(value, model.front());
    model.pop_front();
  }
  void* value = nullptr;
  EXPECT_NE(_queue.PopFront(&value), S_OK);
}

}  // namespace
