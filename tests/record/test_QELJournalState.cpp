// The journal's state at its entry points: what each state answers, and
// the check that ends the process, in builds that check the thread rules,
// when the journal's fields contradict its state.
#include "QELJournalState.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

#if defined(QEL_CHECK_THREAD_RULES)
constexpr bool kStatesChecked = true;
#else
constexpr bool kStatesChecked = false;
#endif

int CloseNothing(int /*unused*/) {
  return 0;
}

// The stream a case gives its journal.
enum class Stream { kNone, kWriting, kReading };

// A journal of a file of its own, with the state and the stream a case
// gives it.
class JournalStateTest {
 protected:
  void Make(QELJournalState state, Stream stream) {
    char path[] = "/tmp/qel_journal_state.XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    _path = path;
    _journal.state = state;
    if (stream != Stream::kNone) {
      _journal.stream = std::fopen(path, stream == Stream::kWriting ? "w" : "r");
      ASSERT_NE(_journal.stream, nullptr);
    }
  }
  void Forget() {
    if (_journal.stream) std::fclose(_journal.stream);
    _journal.stream = nullptr;
    if (!_path.empty()) std::remove(_path.c_str());
  }

  QELJournal _journal{"Test.xml", "Test error : ", nullptr, &CloseNothing};
  std::string _path;
};

// Fields that contradict their state, and what the fatal line says of them
// after the file's name.
struct Contradiction {
  const char* name;
  QELJournalState state;
  Stream stream;
  const char* says;
};

const Contradiction kContradictions[] = {
    {"UndecidedWithAStream", QELJournalState::kUndecided, Stream::kReading,
     "undecided with a stream"},
    {"InactiveWithAStream", QELJournalState::kInactive, Stream::kWriting, "inactive with a stream"},
    {"ClosedWithAStream", QELJournalState::kClosed, Stream::kReading, "closed with a stream"},
    {"CaptureWithoutAStream", QELJournalState::kCapture, Stream::kNone, "capture without a stream"},
    {"CaptureWithAReplayStream", QELJournalState::kCapture, Stream::kReading,
     "capture with a stream that cannot write"},
    {"ReplayWithoutAStream", QELJournalState::kReplay, Stream::kNone, "replay without a stream"},
    {"ReplayWithACaptureStream", QELJournalState::kReplay, Stream::kWriting,
     "replay with a stream that cannot read"},
    {"NoStateAtAll", static_cast<QELJournalState>(9), Stream::kNone,
     "unknown is no state of a journal"},
};

// The entry points, each as a call that gives nothing.
struct Entry {
  const char* name;
  void (*call)(QELJournal&);
};

const Entry kEntries[] = {
    {"QELJournalActivate", [](QELJournal& journal) { QELJournalActivate(journal); }},
    {"QELJournalWriter", [](QELJournal& journal) { QELJournalWriter(journal); }},
    {"QELJournalReader", [](QELJournal& journal) { QELJournalReader(journal); }},
    {"QELJournalClose", [](QELJournal& journal) { QELJournalClose(journal); }},
};

class JournalStateContradictionTest : public JournalStateTest,
                                      public ::testing::TestWithParam<Contradiction> {
 protected:
  void SetUp() override { Make(GetParam().state, GetParam().stream); }
  void TearDown() override { Forget(); }
};

TEST_P(JournalStateContradictionTest, EndsTheProcessAtEveryEntryPointWhereStatesAreChecked) {
  const Contradiction& c = GetParam();
  if (!kStatesChecked) {
    // Nothing is checked: the journal is left as it was.
    std::FILE* const stream = _journal.stream;
    QELJournalCheckState(_journal);
    EXPECT_EQ(_journal.state, c.state);
    EXPECT_EQ(_journal.stream, stream);
    return;
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string line =
      std::string("QELFatalError: AssertionFailed:journal state Test\\.xml ") + c.says + "\n";
  for (const Entry& entry : kEntries) {
    SCOPED_TRACE(entry.name);
    EXPECT_EXIT(entry.call(_journal), ::testing::KilledBySignal(SIGABRT), line);
  }
}

INSTANTIATE_TEST_SUITE_P(Fields, JournalStateContradictionTest,
                         ::testing::ValuesIn(kContradictions),
                         [](const ::testing::TestParamInfo<Contradiction>& tpi) {
                           return std::string(tpi.param.name);
                         });

// Fields that agree with their state, and what the entry points answer.
struct Agreement {
  const char* name;
  QELJournalState state;
  Stream stream;
  int active;   // what QELJournalActivate gives
  bool writes;  // whether QELJournalWriter gives the stream
  bool reads;   // whether QELJournalReader gives it
  QELJournalState afterClose;
};

const Agreement kAgreements[] = {
    // No capture or replay directory is set: the first check decides on
    // inactive.
    {"Undecided", QELJournalState::kUndecided, Stream::kNone, 0, false, false,
     QELJournalState::kInactive},
    {"Inactive", QELJournalState::kInactive, Stream::kNone, 0, false, false,
     QELJournalState::kInactive},
    {"Capture", QELJournalState::kCapture, Stream::kWriting, 1, true, false,
     QELJournalState::kClosed},
    {"Replay", QELJournalState::kReplay, Stream::kReading, 1, false, true,
     QELJournalState::kClosed},
    {"Closed", QELJournalState::kClosed, Stream::kNone, 1, false, false, QELJournalState::kClosed},
};

class JournalStateAgreementTest : public JournalStateTest,
                                  public ::testing::TestWithParam<Agreement> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::unsetenv("QELRECORDCAPTURE"), 0);
    ASSERT_EQ(::unsetenv("QELRECORDREPLAY"), 0);
    Make(GetParam().state, GetParam().stream);
  }
  void TearDown() override { Forget(); }
};

TEST_P(JournalStateAgreementTest, PassesEveryEntryPointWithTheStateAnswers) {
  const Agreement& a = GetParam();
  std::FILE* const stream = _journal.stream;
  QELJournalCheckState(_journal);
  EXPECT_EQ(QELJournalActivate(_journal), a.active);
  EXPECT_EQ(QELJournalWriter(_journal), a.writes ? stream : nullptr);
  EXPECT_EQ(QELJournalReader(_journal), a.reads ? stream : nullptr);
  EXPECT_EQ(QELJournalClose(_journal), 0);
  EXPECT_EQ(_journal.state, a.afterClose);
  EXPECT_EQ(_journal.stream, nullptr);
  // Closed, the journal still agrees with its state.
  QELJournalCheckState(_journal);
}

INSTANTIATE_TEST_SUITE_P(Fields, JournalStateAgreementTest, ::testing::ValuesIn(kAgreements),
                         [](const ::testing::TestParamInfo<Agreement>& tpi) {
                           return std::string(tpi.param.name);
                         });

}  // namespace
