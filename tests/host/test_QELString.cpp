/*
 * Compares a string class with std::string texts of five lengths, through construction, copying
 * and assignment, and checks that a null pointer and a default construction both give the empty
 * text.
 */
#include "QELString.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Texts inside the object and on the heap, on either side of the bound,
// made, copied and assigned across the bound both ways.
struct LengthCase {
  const char* name;
  std::size_t length;
};

class QELStringTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(QELStringTest, KeepsItsTextThroughCopiesAndAssignments) {
  const std::string text(GetParam().length, 'n');
  const QELString made(text.c_str());
  EXPECT_EQ(made.c_str(), text);
  EXPECT_EQ(made.empty(), text.empty());

  const QELString copy(made);
  EXPECT_EQ(copy.c_str(), text);
  // Both sides are char pointers, so this compares addresses: the copy must hold characters of its
  // own, not point into the original.
  EXPECT_NE(copy.c_str(), made.c_str());

  QELString shorter("s");
  shorter = made;
  EXPECT_EQ(shorter.c_str(), text);
  // Starting from 200 characters, the assignment shortens the text in the cases of 0 and 17
  // characters and lengthens it in the case of 300.
  QELString longer(std::string(200, 'l').c_str());
  longer = made;
  EXPECT_EQ(longer.c_str(), text);
  longer = longer;  // NOLINT: self-assignment is what is tested
  EXPECT_EQ(longer.c_str(), text);
}

INSTANTIATE_TEST_SUITE_P(Lengths, QELStringTest,
                         ::testing::Values(LengthCase{"Empty", 0}, LengthCase{"Short", 17},
                                           LengthCase{"AtTheBound", QELString::kInline},
                                           LengthCase{"PastTheBound", QELString::kInline + 1},
                                           LengthCase{"Long", 300}),
                         [](const ::testing::TestParamInfo<LengthCase>& c) {
                           return std::string(c.param.name);
                         });

TEST(QELStringNullTest, NullIsTheEmptyText) {
  const QELString none(nullptr);
  EXPECT_STREQ(none.c_str(), "");
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(QELString().empty());
}

}  // namespace
