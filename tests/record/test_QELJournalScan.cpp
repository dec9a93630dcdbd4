// The journal readers' hand-written "%02x " scan against fscanf itself, on
// random text: same success, same value, same position after every read.
#include "QELJournal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

struct Read {
  bool converted;
  unsigned value;
  long position;
};

TEST(JournalScanTest, HexValuesReadExactlyAsFscanfReadsThem) {
  // Digits of both cases, signs, the "0x" prefix, every blank, and a few
  // characters that end a number or fail it.
  const std::string alphabet = "0123456789abcdefABCDEFxX+- \t\n\r\v\f\"g/";
  std::mt19937 random(20261222);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int length = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    std::string copyA = text;
    std::string copyB = text;
    std::FILE* ours = fmemopen(copyA.data(), copyA.size(), "r");
    std::FILE* theirs = fmemopen(copyB.data(), copyB.size(), "r");
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(theirs, nullptr);
    for (int step = 0; step < 8; ++step) {
      unsigned char byte = 0;
      const int result = QELJournalReadContentValue(ours, &byte);
      const Read mine{result == 1, byte, std::ftell(ours)};
      unsigned int value = 0;
      const bool converted = std::fscanf(theirs, "%02x ", &value) == 1;
      const Read reference{converted, value & 0xffU, std::ftell(theirs)};
      ASSERT_EQ(mine.converted, reference.converted) << "text \"" << text << "\" read " << step;
      if (mine.converted) {
        ASSERT_EQ(mine.value, reference.value) << "text \"" << text << "\" read " << step;
      }
      ASSERT_EQ(mine.position, reference.position) << "text \"" << text << "\" read " << step;
      if (result < 0) break;  // nothing was consumed: every later read fails alike
    }
    std::fclose(ours);
    std::fclose(theirs);
  }
}

}  // namespace
