#include "QELRawCollPV.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Values are addresses of the elements of `slots`.
class HostRawCollPVTest : public ::testing::TestWithParam<int> {
 protected:
  HostRawCollPVTest() : _list(GetParam()), _slots(64) {}

  void* Value(int i) { return &_slots[static_cast<std::size_t>(i)]; }

  // The values from position 1 to Size().
  std::vector<void*> Contents() const {
    std::vector<void*> values;
    for (int position = 1; position <= _list.Size(); ++position) values.push_back(_list[position]);
    return values;
  }

  QELRawCollPV _list;
  std::vector<int> _slots;
};

// From empty, from a small start, and from one bigger than what is used.
INSTANTIATE_TEST_SUITE_P(InitialCapacities, HostRawCollPVTest, ::testing::Values(0, 1, 100),
                         [](const ::testing::TestParamInfo<int>& tested) {
                           return "Initial" + std::to_string(tested.param);
                         });

TEST_P(HostRawCollPVTest, AppendGivesPositionsFromOne) {
  EXPECT_EQ(_list.Size(), 0);
  EXPECT_EQ(_list[1], nullptr);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(_list.Append(Value(i)), i + 1);
  EXPECT_EQ(_list.Size(), 40);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(_list[i + 1], Value(i));
  EXPECT_EQ(_list[0], nullptr);
  EXPECT_EQ(_list[41], nullptr);
  EXPECT_EQ(_list[-1], nullptr);
}

TEST_P(HostRawCollPVTest, LocateCountsOccurrencesFromOne) {
  _list.Append(Value(0));
  _list.Append(Value(1));
  _list.Append(Value(0));
  _list.Append(Value(2));
  _list.Append(Value(0));
  EXPECT_EQ(_list.Locate(Value(0)), 1);
  EXPECT_EQ(_list.Locate(Value(0), 2), 3);
  EXPECT_EQ(_list.Locate(Value(0), 3), 5);
  EXPECT_EQ(_list.Locate(Value(0), 4), 0);
  EXPECT_EQ(_list.Locate(Value(2)), 4);
  EXPECT_EQ(_list.Locate(Value(3)), 0);
}

TEST_P(HostRawCollPVTest, RemoveValueTakesTheFirstAndKeepsOrder) {
  for (int i : {0, 1, 2, 1, 3}) _list.Append(Value(i));
  EXPECT_EQ(_list.RemoveValue(Value(1)), 2);
  EXPECT_EQ(Contents(), (std::vector<void*>{Value(0), Value(2), Value(1), Value(3)}));
  EXPECT_EQ(_list.RemoveValue(Value(3)), 4);  // the last
  EXPECT_EQ(_list.RemoveValue(Value(0)), 1);  // the first
  EXPECT_EQ(Contents(), (std::vector<void*>{Value(2), Value(1)}));
  EXPECT_EQ(_list.RemoveValue(Value(3)), 0);
  EXPECT_EQ(_list.Size(), 2);
  EXPECT_EQ(_list[3], nullptr);

  EXPECT_EQ(_list.RemoveValue(Value(2)), 1);
  EXPECT_EQ(_list.RemoveValue(Value(1)), 1);
  EXPECT_EQ(_list.Size(), 0);
  EXPECT_EQ(_list.RemoveValue(Value(1)), 0);
  EXPECT_EQ(_list.Append(Value(5)), 1) << "appending after emptying";
}

// A list of one value keeps it in the object; growing past it must carry
// the value along, also after the list was emptied.
TEST_P(HostRawCollPVTest, ASingleValueGoesAndComesBackThenGrows) {
  EXPECT_EQ(_list.Append(Value(0)), 1);
  EXPECT_EQ(_list.RemoveValue(Value(0)), 1);
  EXPECT_EQ(_list.Size(), 0);
  EXPECT_EQ(_list[1], nullptr);
  EXPECT_EQ(_list.Append(Value(1)), 1);
  EXPECT_EQ(_list.Append(Value(2)), 2);
  EXPECT_EQ(Contents(), (std::vector<void*>{Value(1), Value(2)}));
}

}  // namespace
