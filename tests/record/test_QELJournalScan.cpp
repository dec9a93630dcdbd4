// The journal readers' hand-written "%02x " scan against fscanf itself, on
// random text: same success, same value, same position after every read.
#include "QELJournal.h"
#include "QELJournalLineScan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <ostream>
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

// The reading of whole contents, a run of the stream's buffer at a time,
// and where it leaves the stream, against fscanf value by value, across
// the buffer's boundaries too.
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
    int converted = 0;
    {
      QELJournalCursor cursor(ours);
      char* buffer = nullptr;
      std::size_t capacity = 0;
      converted = QELJournalReadContent(cursor, size, buffer,
                                        [&](char* p, std::size_t /*kept*/, std::size_t grown) {
                                          auto* larger = static_cast<char*>(std::realloc(p, grown));
                                          if (larger) capacity = grown;
                                          return larger;
                                        });
      ASSERT_LE(capacity, mine.size()) << "round " << round;
      std::copy_n(buffer, capacity, mine.begin());
      std::free(buffer);
    }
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

// The element lines' hand-written matcher against sscanf itself with the
// same pattern, on sound lines, on lines with random edits, and on random
// text made of the patterns' own characters: same result, same names,
// same counts.
struct LineScan {
  int result = 0;
  char names[2][200] = {};
  int counts[4] = {-1, -1, -1, -1};
};

bool operator==(const LineScan& a, const LineScan& b) {
  return a.result == b.result && std::strcmp(a.names[0], b.names[0]) == 0 &&
         std::strcmp(a.names[1], b.names[1]) == 0 &&
         std::equal(std::begin(a.counts), std::end(a.counts), std::begin(b.counts));
}

std::ostream& operator<<(std::ostream& out, const LineScan& scan) {
  return out << scan.result << " \"" << scan.names[0] << "\" \"" << scan.names[1] << "\" "
             << scan.counts[0] << ' ' << scan.counts[1] << ' ' << scan.counts[2] << ' '
             << scan.counts[3];
}

#define QEL_BB_MESSAGE "<MESSAGE classname=\"%s \" sync=\"%n%*d%n\" size=\"%n%*d%n\" >\n"
#define QEL_THR_MESSAGE \
  "<MESSAGE classname=\"%s \" loadname=\"%s \" size=\"%n%*d%n\" version=\"%n%*d%n\" >\n"
#define QEL_THR_STATE "<STATE qName=\"%s \"  nb_elem=\"%n%*d%n\" >\n"

struct LinePattern {
  const char* sound;
  LineScan (*mine)(const char* line);
  LineScan (*theirs)(const char* line);
};

const LinePattern kLinePatterns[] = {
    {"<MESSAGE classname=\"QELBenchMessage \" sync=\"0\" size=\"64\" >\n",
     [](const char* line) {
       LineScan s;
       int* c = s.counts;
       s.result = QELJournalScanLine<QEL_BB_MESSAGE>(line, {s.names[0]}, {c, c + 1, c + 2, c + 3});
       return s;
     },
     [](const char* line) {
       LineScan s;
       int* c = s.counts;
       s.result = std::sscanf(line, QEL_BB_MESSAGE, s.names[0], c, c + 1, c + 2, c + 3);
       return s;
     }},
    {"<MESSAGE classname=\"QELBenchMessage \" loadname=\"QELBenchLoad \" size=\"64\" "
     "version=\"1\" >\n",
     [](const char* line) {
       LineScan s;
       int* c = s.counts;
       s.result = QELJournalScanLine<QEL_THR_MESSAGE>(line, {s.names[0], s.names[1]},
                                                      {c, c + 1, c + 2, c + 3});
       return s;
     },
     [](const char* line) {
       LineScan s;
       int* c = s.counts;
       s.result =
           std::sscanf(line, QEL_THR_MESSAGE, s.names[0], s.names[1], c, c + 1, c + 2, c + 3);
       return s;
     }},
    {"<STATE qName=\"QELBenchQueue \"  nb_elem=\"1\" >\n",
     [](const char* line) {
       LineScan s;
       s.result = QELJournalScanLine<QEL_THR_STATE>(line, {s.names[0]}, {s.counts, s.counts + 1});
       return s;
     },
     [](const char* line) {
       LineScan s;
       s.result = std::sscanf(line, QEL_THR_STATE, s.names[0], s.counts, s.counts + 1);
       return s;
     }},
};

TEST(JournalScanTest, ElementLinesMatchExactlyAsSscanfMatchesThem) {
  // Bytes above 127 too: no blanks in the C locale.
  const std::string alphabet = "<>=\"/ +-0123456789MESAGTclassnmeyz \t\n\r\v\f\xa0\xe9";
  std::mt19937 random(20261224);
  for (const LinePattern& pattern : kLinePatterns) {
    for (int round = 0; round < 30000; ++round) {
      std::string line;
      const int kind = static_cast<int>(random() % 3);
      if (kind == 2) {
        line = RandomText(random, alphabet, 90);
      } else {
        // A sound line, then some characters changed, put in or taken out.
        line = pattern.sound;
        const int edits = kind == 0 ? 0 : 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits && !line.empty(); ++e) {
          const std::size_t at = random() % line.size();
          const char c = alphabet[random() % alphabet.size()];
          switch (random() % 3) {
            case 0:
              line[at] = c;
              break;
            case 1:
              line.insert(at, 1, c);
              break;
            default:
              line.erase(at, 1);
              break;
          }
        }
      }
      ASSERT_EQ(pattern.mine(line.c_str()), pattern.theirs(line.c_str()))
          << "line \"" << line << "\"";
    }
  }
}

// The content end's hand-written pass against fscanf's "%*[...]" with the
// same set: same answer, same position, same end-of-file indicator.
TEST(JournalScanTest, ContentEndPassesWhatFscanfPasses) {
  const std::string alphabet = "\" />\r\n<ab\t";
  std::mt19937 random(31);
  for (int round = 0; round < 20000; ++round) {
    const std::string text = RandomText(random, alphabet, 12);
    TwinStreams twins(text);
    ASSERT_NE(twins.ours, nullptr);
    ASSERT_NE(twins.theirs, nullptr);
    bool mine = false;
    {
      QELJournalCursor cursor(twins.ours);
      mine = cursor.SkipContentEnd();
    }
    int matched = -1;
    const bool theirs =
        std::fscanf(twins.theirs, "%*[\" />\r\n]%n", &matched) != EOF && matched > 0;
    ASSERT_EQ(mine, theirs) << "text \"" << text << "\"";
    ASSERT_EQ(std::ftell(twins.ours), std::ftell(twins.theirs)) << "text \"" << text << "\"";
    ASSERT_EQ(std::feof(twins.ours) != 0, std::feof(twins.theirs) != 0)
        << "text \"" << text << "\"";
  }
}

// The cursor's line read against fgets: the same line, the same position
// and end-of-file indicator, line after line, short buffers too.
TEST(JournalScanTest, CursorLinesReadAsFgetsReadsThem) {
  const std::string alphabet = "ab\n\r \"";
  std::mt19937 random(47);
  for (int round = 0; round < 5000; ++round) {
    std::string text = RandomText(random, alphabet, 60);
    if (random() % 4 == 0) text[random() % text.size()] = '\0';  // a NUL inside a line
    TwinStreams twins(text);
    ASSERT_NE(twins.ours, nullptr);
    ASSERT_NE(twins.theirs, nullptr);
    const int capacity = 2 + static_cast<int>(random() % 12);
    for (int step = 0; step < 10; ++step) {
      char mine[16];
      char theirs[16];
      bool readMine = false;
      {
        QELJournalCursor cursor(twins.ours);
        readMine = cursor.ReadLine(mine, capacity);
      }
      // fgets, then the carriage return of a line written on Windows.
      std::memset(theirs, 0, sizeof theirs);
      const bool readTheirs = std::fgets(theirs, capacity, twins.theirs) != nullptr;
      const std::size_t n = std::strlen(theirs);
      if (readTheirs && n >= 2 && theirs[n - 2] == '\r' && theirs[n - 1] == '\n') {
        theirs[n - 2] = '\n';
        theirs[n - 1] = '\0';
      } else if (readTheirs && n >= 1 && theirs[n - 1] == '\r') {
        const int next = std::getc(twins.theirs);
        if (next == '\n')
          theirs[n - 1] = '\n';
        else if (next != EOF)
          std::ungetc(next, twins.theirs);
      }
      ASSERT_EQ(readMine, readTheirs) << "round " << round << " step " << step;
      if (!readMine) break;
      ASSERT_EQ(0, std::memcmp(mine, theirs, static_cast<std::size_t>(capacity)))
          << "round " << round << " step " << step;
      ASSERT_EQ(std::ftell(twins.ours), std::ftell(twins.theirs))
          << "round " << round << " step " << step;
      ASSERT_EQ(std::feof(twins.ours) != 0, std::feof(twins.theirs) != 0)
          << "round " << round << " step " << step;
    }
  }
}

}  // namespace
