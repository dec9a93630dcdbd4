#include "QELUtilities.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QELThrWinMessenger.h"

namespace {

// Threads intern the same texts, from their own copies and in different
// orders: every thread gets the same pointer for a text, and it holds that
// text. A lookup without the lock once loaded the empty slot it had probed a
// second time, and gave the text another thread had just put there.
TEST(HostUtilitiesStressTest, InterningAgreesAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kTexts = 2000;
  std::vector<std::vector<const char*> > got(kThreads, std::vector<const char*>(kTexts));
  std::atomic<int> wrongText{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, &wrongText, t] {
      for (int n = 0; n < kTexts; ++n) {
        const int i = (n * 7 + t * 251) % kTexts;  // 7 is prime to kTexts: a permutation
        const std::string text = "host-dico-shared-" + std::to_string(i);
        got[t][i] = AddStringInDico(text.c_str(), 1);
        if (!got[t][i] || text != got[t][i]) wrongText.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrongText.load(), 0);
  for (int i = 0; i < kTexts; ++i) {
    ASSERT_NE(got[0][i], nullptr);
    EXPECT_EQ(std::string(got[0][i]), "host-dico-shared-" + std::to_string(i));
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(got[t][i], got[0][i]) << "text " << i;
  }
}

TEST(HostUtilitiesStressTest, FunctionLookupFromSeveralThreads) {
  constexpr int kThreads = 4;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&wrong] {
      for (int i = 0; i < 50; ++i) {
        LibraryHandler h = QELGetFunctionAddress("QELHost", "QELThrWinInit", nullptr, 0, 1, 0);
        if (h.success == 0 || h.address != reinterpret_cast<void*>(&QELThrWinInit))
          wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
