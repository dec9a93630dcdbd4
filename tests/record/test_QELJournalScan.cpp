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

// The same text as two streams: one for our scan, one for fscanf.
struct TwinStreams {
  explicit TwinStreams(const std::string& text) : textA(text), textB(text) {
    ours = fmemopen(textA.data(), textA.size(), "r");
    theirs = fmemopen(textB.data(), textB.size(), "r");
  }
  TwinStreams(const TwinStreams&) = delete;
  TwinStreams& operator=(const TwinStreams&) = delete;
  ~TwinStreams() {
    if (ours) std::fclose(ours);
    if (theirs) std::fclose(theirs);
  }
  std::string textA, textB;
  std::FILE* ours = nullptr;
  std::FILE* theirs = nullptr;
};

std::string RandomText(std::mt19937& random, const std::string& alphabet, int longest) {
  std::string text;
  const int length = 1 + static_cast<int>(random() % static_cast<unsigned>(longest));
  for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
  return text;
}

TEST(JournalScanTest, HexValuesReadExactlyAsFscanfReadsThem) {
  // Digits of both cases, signs, the "0x" prefix, every blank, and a few
  // characters that end a number or fail it.
  const std::string alphabet = "0123456789abcdefABCDEFxX+- \t\n\r\v\f\"g/";
  std::mt19937 random(20261222);
  for (int round = 0; round < 20000; ++round) {
    const std::string text = RandomText(random, alphabet, 12);
    TwinStreams twins(text);
    std::FILE* ours = twins.ours;
    std::FILE* theirs = twins.theirs;
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(theirs, nullptr);
    for (int step = 0; step < 8; ++step) {
      unsigned char byte = 0;
      int result = 0;
      {
        // One cursor a read, so that the stream is back in place after each.
        QELJournalCursor cursor(ours);
        result = cursor.ReadValue(&byte);
      }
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
  }
}

// The block-at-a-time reading of whole contents, and where it leaves the
// stream, against fscanf value by value, across the block boundary too.
TEST(JournalScanTest, ContentValuesLeaveTheStreamWhereFscanfWouldLeaveIt) {
  const std::string alphabet = "0123456789abcdef  \n\"+-xg";
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    const std::string text = RandomText(random, alphabet, 40000);
    const int size = static_cast<int>(random() % 20000);
    TwinStreams twins(text);
    std::FILE* ours = twins.ours;
    std::FILE* theirs = twins.theirs;
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(theirs, nullptr);
    std::string mine(static_cast<std::size_t>(size), '\0');
    const int converted = QELJournalReadContentValues(ours, size, [&](int i, unsigned char byte) {
      mine[static_cast<std::size_t>(i)] = static_cast<char>(byte);
      return true;
    });
    std::string reference(static_cast<std::size_t>(size), '\0');
    int expected = 0;
    for (int i = 0; i < size; ++i) {
      unsigned int value = 0;
      const long before = std::ftell(theirs);
      if (std::fscanf(theirs, "%02x ", &value) == 1) {
        reference[static_cast<std::size_t>(i)] = static_cast<char>(value);
        ++expected;
      } else if (std::ftell(theirs) == before) {
        break;
      }
    }
    ASSERT_EQ(converted, expected) << "round " << round;
    ASSERT_EQ(mine, reference) << "round " << round;
    ASSERT_EQ(std::ftell(ours), std::ftell(theirs)) << "round " << round;
    // The next character read is the same.
    ASSERT_EQ(std::fgetc(ours), std::fgetc(theirs)) << "round " << round;
  }
}

}  // namespace
