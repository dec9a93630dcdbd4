/*
 * Exercises environment lookup, exit handlers, fatal errors, function lookup, string interning and
 * string keys through their visible results. Code that ends the process runs in death tests, where
 * exit status and standard error are the evidence. The interning tests compare pointers as well as
 * text, since one address per text is the property they check. Interned strings stay in the
 * dictionary between tests, so the texts carry prefixes of their own.
 */
#include "QELUtilities.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QELThrWinMessenger.h"

namespace {

TEST(HostUtilitiesTest, GetEnvGivesTheValueOrNull) {
  ASSERT_EQ(::setenv("QEL_HOST_TEST_SET", "some value", 1), 0);
  // A variable set to an empty value must be told apart from an unset one: the first gives "", the
  // second null.
  ASSERT_EQ(::setenv("QEL_HOST_TEST_EMPTY", "", 1), 0);
  ASSERT_EQ(::unsetenv("QEL_HOST_TEST_UNSET"), 0);
  EXPECT_STREQ(QELGetEnv("QEL_HOST_TEST_SET"), "some value");
  EXPECT_STREQ(QELGetEnv("QEL_HOST_TEST_EMPTY"), "");
  EXPECT_EQ(QELGetEnv("QEL_HOST_TEST_UNSET"), nullptr);
}

// ---------------------------------------------------------------------------
// Exit handlers and fatal errors, each in a child process.

int FirstHandler(int) {
  // Standard error is the stream a death test captures, so the handlers leave their marks there.
  std::fputs("first;", stderr);
  return 0;
}
int SecondHandler(int) {
  std::fputs("second;", stderr);
  return 0;
}

// Registers two handlers, the second from another thread, and exits: what
// the handlers write to standard error shows which ran, how often and in
// what order.
void RegisterAndExit() {
  if (QELCallOnExit(&FirstHandler, 3) != 0) std::fputs("refused;", stderr);
  // Joined at once, so the second registration surely follows the first and the expected reverse
  // order is definite.
  std::thread([] {
    if (QELCallOnExit(&SecondHandler, 3) != 0) std::fputs("refused;", stderr);
  }).join();
  std::exit(0);
}

TEST(HostUtilitiesDeathTest, ExitHandlersRunOnceInReverseOrder) {
  // The threadsafe style starts the test binary afresh for the child instead of continuing in a
  // plain fork, which matters in a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A string matcher requires the whole output to be equal. A plain pattern would match any part
  // of it, and would let a "refused;" or a repeated handler through.
  EXPECT_EXIT(RegisterAndExit(), ::testing::ExitedWithCode(0),
              ::testing::Matcher<const std::string&>(std::string("second;first;")));
}

TEST(HostUtilitiesDeathTest, FatalErrorReportsAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern fixes the order of message, file and line but allows any text between them,
  // including newlines, which a plain dot may not match.
  EXPECT_EXIT(QELFatalError("AssertionFailed:probe", nullptr, nullptr, nullptr,
                            "Host\\test\\probe.cpp", 4242),
              ::testing::KilledBySignal(SIGABRT),
              "AssertionFailed:probe(.|\n)*Host\\\\test\\\\probe\\.cpp(.|\n)*4242");
}

// ---------------------------------------------------------------------------
// Function lookup.

TEST(HostUtilitiesTest, FunctionLookupFindsAnExportedFunction) {
  LibraryHandler found = QELGetFunctionAddress("QELHost", "QELThrWinInit", nullptr, 0, 1, 0);
  EXPECT_NE(found.success, 0);
  // Comparing with the address linked into the test shows that the lookup found this very
  // function, not merely something of the same name.
  EXPECT_EQ(found.address, reinterpret_cast<void*>(&QELThrWinInit));
}

struct LookupCase {
  const char* name;
  const char* library;
  const char* function;
};

// PrintToStringParamName builds the test names from this output, so it has to be just the name,
// made of characters valid in a test name.
void PrintTo(const LookupCase& c, std::ostream* out) {
  *out << c.name;
}

class HostFunctionLookupFailureTest : public ::testing::TestWithParam<LookupCase> {};

INSTANTIATE_TEST_SUITE_P(
    Failures, HostFunctionLookupFailureTest,
    ::testing::Values(LookupCase{"UnknownLibrary", "QELHostNoSuchLibrary", "QELThrWinInit"},
                      LookupCase{"UnknownFunction", "QELHost", "QELHostNoSuchFunction"},
                      LookupCase{"EmptyFunctionName", "QELHost", ""}),
    ::testing::PrintToStringParamName());

TEST_P(HostFunctionLookupFailureTest, GivesNullAndAZeroMark) {
  LibraryHandler found =
      QELGetFunctionAddress(GetParam().library, GetParam().function, nullptr, 0, 1, 0);
  EXPECT_EQ(found.address, nullptr);
  EXPECT_EQ(found.success, 0);
}

// ---------------------------------------------------------------------------
// The string dictionary.

TEST(HostUtilitiesTest, InterningGivesOnePointerPerText) {
  EXPECT_EQ(AddStringInDico(nullptr, 1), nullptr);
  std::string first = "host-dico-alpha";
  std::string second = "host-dico-alpha";
  const char* a = AddStringInDico(first.c_str(), 1);
  const char* b = AddStringInDico(second.c_str(), 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_STREQ(a, "host-dico-alpha");
  EXPECT_NE(a, first.c_str()) << "not a copy";
  // Overwrites the characters in place at the same length, so an interned pointer into this buffer
  // would now read as '#' signs.
  first.assign(first.size(), '#');
  EXPECT_STREQ(a, "host-dico-alpha") << "the copy changed with the argument";

  // One character shorter and one longer: a comparison that stopped at the common prefix would
  // return the pointer of the original text.
  EXPECT_NE(AddStringInDico("host-dico-alph", 1), a);
  EXPECT_NE(AddStringInDico("host-dico-alphaa", 1), a);
  const char* empty = AddStringInDico("", 1);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  EXPECT_EQ(AddStringInDico(std::string().c_str(), 1), empty);
}

TEST(HostUtilitiesTest, InternedTextsOutliveGrowth) {
  const char* early = AddStringInDico("host-dico-early", 1);
  std::vector<const char*> many;
  for (int i = 0; i < 20000; ++i)
    many.push_back(AddStringInDico(("host-dico-many-" + std::to_string(i)).c_str(), 1));
  // Pointers handed out earlier must stay valid as the dictionary grows, so its texts may not move
  // when 20000 more are added.
  EXPECT_STREQ(early, "host-dico-early");
  EXPECT_EQ(AddStringInDico("host-dico-early", 1), early);
  // Steps of 997 sample 21 entries, from 0 to 19940, spread over the whole run.
  for (int i = 0; i < 20000; i += 997) {
    EXPECT_EQ(AddStringInDico(("host-dico-many-" + std::to_string(i)).c_str(), 1), many[i]);
    EXPECT_EQ(std::string(many[i]), "host-dico-many-" + std::to_string(i));
  }
}

// ---------------------------------------------------------------------------
// String keys.

std::uint32_t KeyOf(const std::string& text) {
  // ComputeStringKey takes the length by reference and may write to it, so it needs a variable.
  // Passing the size explicitly keeps bytes after an embedded zero in the key.
  int length = static_cast<int>(text.size());
  return ComputeStringKey(text.data(), length);
}

TEST(HostUtilitiesTest, StringKeyOfNegativeLengthUsesTheWholeText) {
  int length = -1;
  const std::uint32_t whole = ComputeStringKey("host-key", length);
  EXPECT_EQ(length, 8) << "the negative length is replaced by the text's length";
  EXPECT_EQ(whole, KeyOf("host-key"));

  // A length that is not negative is used as given and left unchanged, so only "host" is hashed
  // here.
  int prefix = 4;
  EXPECT_EQ(ComputeStringKey("host-key", prefix), KeyOf("host"));
  EXPECT_EQ(prefix, 4);

  int empty = -7;
  EXPECT_EQ(ComputeStringKey("", empty), KeyOf(""));
  EXPECT_EQ(empty, 0);
}

TEST(HostUtilitiesTest, StringKeyCoversEveryByteGiven) {
  // The two texts differ only after the zero byte, so a key that stopped there would make them
  // equal.
  EXPECT_NE(KeyOf(std::string("ab\0cd", 5)), KeyOf(std::string("ab\0ce", 5)));
  EXPECT_NE(KeyOf(std::string("ab\0cd", 5)), KeyOf("ab"));
  EXPECT_NE(KeyOf("ab"), KeyOf("ba"));
  EXPECT_EQ(KeyOf("stable"), KeyOf("stable"));
}

TEST(HostUtilitiesTest, StringKeysAreWellMixed) {
  // Names that differ in a few characters, as type names do.
  std::set<std::uint32_t> keys;
  // The buckets take the key modulo 11, its lowest four bits and its highest four, so weak mixing
  // at either end of the key shows up.
  std::vector<int> mod11(11, 0), low16(16, 0), high16(16, 0);
  constexpr int kNames = 1000;
  for (int i = 0; i < kNames; ++i) {
    const std::uint32_t key = KeyOf("Msg" + std::to_string(i));
    keys.insert(key);
    ++mod11[key % 11];
    ++low16[key & 15u];
    ++high16[key >> 28];
  }
  // Allows one collision among the 1000 names: at least 999 distinct keys.
  EXPECT_GE(keys.size(), static_cast<std::size_t>(kNames - 1));
  // About 91 and 62 per bucket; a poorly mixed key piles them up.
  for (int count : mod11) EXPECT_GT(count, 30);
  for (int count : low16) EXPECT_GT(count, 20);
  for (int count : high16) EXPECT_GT(count, 20);
}

}  // namespace
