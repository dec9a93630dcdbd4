// The scenarios that the backbone and the thread-message journal suites
// both run: activation, short headers, reads in order, round trips, the
// journal after its exit handler and a capture killed part way.
//
// Each suite describes its journal by a type J, so that one scenario serves
// both:
//   Item, Reading      one unit of the journal (a message or a state), and
//                      one call of its reader with every output preset
//                      (Next() gives the result, Untouched() says whether
//                      any output was written)
//   kFile, kName       the journal's file name, and how its errors begin
//   kUnit              what an item is called in messages ("messages")
//   kFailed            what a failed read gives
//   kRootEndUntouched  the read of the root end line writes no output
//   Gate()             settings that the journal needs besides a directory
//   Write(item)        writes the item through the exported writer
//   Text(item)         the item as the journal holds it
//   ExpectRead(item)   reads the next item and checks it against `item`
//   CloseRoot()        runs the journal's exit handler
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "RecordTestSupport.h"

namespace qelrec {

// A value the readers never write into an output.
inline constexpr int kUntouched = -7777;

// A name buffer preset to a character that the readers never write, so
// that a test sees whether a reader touched it.
class PresetName {
 public:
  PresetName() { std::memset(_name, '#', sizeof _name); }

  char* Buffer() { return _name; }
  bool Untouched() const {
    return std::all_of(std::begin(_name), std::end(_name), [](char c) { return c == '#'; });
  }
  std::string Text() const { return std::string(_name, strnlen(_name, sizeof _name)); }
  // Nothing was written at or after byte `n`: a caller's buffer of `n`
  // bytes would not have been overrun.
  bool UntouchedFrom(std::size_t n) const {
    return std::all_of(_name + n, std::end(_name), [](char c) { return c == '#'; });
  }

 private:
  char _name[256];
};

template <typename J>
Settings CaptureIn(const std::string& dir) {
  Settings settings{{"QELRECORDCAPTURE", dir}};
  for (const Setting& s : J::Gate()) settings.push_back(s);
  return settings;
}

template <typename J>
Settings ReplayFrom(const std::string& dir) {
  Settings settings{{"QELRECORDREPLAY", dir}};
  for (const Setting& s : J::Gate()) settings.push_back(s);
  return settings;
}

template <typename J>
std::string JournalIn(const std::string& dir) {
  return dir + "/" + J::kFile;
}

template <typename J>
std::string Texts(const std::vector<typename J::Item>& items) {
  std::string text;
  for (const auto& item : items) text += J::Text(item);
  return text;
}

template <typename J>
std::string NotMatched(const std::string& line) {
  return std::string(J::kName) + " error : line <" + line + "> not matched \n";
}

template <typename J>
void ExpectReadUntouched(int expectedResult) {
  typename J::Reading r;
  EXPECT_EQ(r.Next(), expectedResult);
  EXPECT_TRUE(r.Untouched());
}

// ---------------------------------------------------------------------------
// Activation: decided once, at the first write or read, from the settings.

struct Dirs {
  std::string capture;  // exists, empty
  std::string replay;   // exists, empty
  std::string missing;  // does not exist
  std::string tooLong;  // longer than a path may be
  // Each holds a symbolic link under the journal's name: to `victim`, a
  // file that is not the journal's; to `nowhere`, which does not exist;
  // to `header`, a journal of its two header lines only.
  std::string linkedToFile;
  std::string linkedToNothing;
  std::string linkedToJournal;
  std::string victim;
  std::string nowhere;
  std::string header;
};

// What the file that a planted link points to holds, before and after.
inline constexpr char kVictimText[] = "someone else's file\n";

struct ActivationCase {
  const char* name;
  Settings (*settings)(const Dirs&);
  // Expected standard error; when `reportsError`, only the start of it,
  // followed by one error line in the implementation's own words.
  std::string (*err)(const Dirs&);
  bool reportsError;
  bool inactive;
  std::string (*journal)(const Dirs&);  // the capture journal, or null: no file
};

inline std::string NoText(const Dirs&) {
  return "";
}
inline std::string Activated(const Dirs&) {
  return kActivated;
}
template <typename J>
std::string InCapture(const Dirs& d) {
  return JournalIn<J>(d.capture);
}
// The activation report, then the error of a journal that cannot be opened
// in `dir` (as the setting gave it, with its trailing slash if any).
template <typename J>
std::string CannotOpen(const std::string& dir) {
  return std::string(kActivated) + J::kName + " error : cannot open <" + dir + "/" + J::kFile +
         "> \n";
}

// Writes `first` and `second`, each followed by a read, under the case's
// settings: the decision and its report come once.
template <typename J>
void ExpectActivation(const ActivationCase& c, const typename J::Item& first,
                      const typename J::Item& second) {
  TempDir dir;
  const Dirs dirs{dir.Sub("capture"),           dir.Sub("replay"),
                  dir.File("missing"),          dir.Path() + "/" + std::string(PATH_MAX, 'd'),
                  dir.Sub("linked-to-file"),    dir.Sub("linked-to-nothing"),
                  dir.Sub("linked-to-journal"), dir.File("victim"),
                  dir.File("nowhere"),          dir.File("header")};
  WriteFile(dirs.victim, kVictimText);
  WriteFile(dirs.header, JournalHeader());
  for (const auto& [link, target] : {std::pair{&dirs.linkedToFile, &dirs.victim},
                                     std::pair{&dirs.linkedToNothing, &dirs.nowhere},
                                     std::pair{&dirs.linkedToJournal, &dirs.header}})
    ASSERT_EQ(::symlink(target->c_str(), JournalIn<J>(*link).c_str()), 0) << std::strerror(errno);

  const ChildOutcome outcome = RunChild(dir, c.settings(dirs), [&] {
    for (const auto* item : {&first, &second}) {
      EXPECT_EQ(J::Write(*item), 0);
      // An inactive journal gives 0; a capture journal cannot be read.
      ExpectReadUntouched<J>(c.inactive ? 0 : J::kFailed);
    }
  });
  QELREC_EXPECT_CHILD_OK(outcome);

  const std::string err = c.err(dirs);
  if (c.reportsError) {
    EXPECT_EQ(outcome.err.compare(0, err.size(), err), 0) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 2) << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with(" \n")) << outcome.err;
  } else {
    EXPECT_EQ(outcome.err, err);
  }

  EXPECT_FALSE(Exists(dirs.missing));
  EXPECT_FALSE(Exists(JournalIn<J>(dirs.replay)));
  // A capture never writes through a link; a replay reads through one.
  EXPECT_EQ(ReadFile(dirs.victim), kVictimText);
  EXPECT_FALSE(Exists(dirs.nowhere));
  EXPECT_EQ(ReadFile(dirs.header), JournalHeader());
  if (c.journal) {
    EXPECT_EQ(ReadFile(c.journal(dirs)),
              JournalHeader() + J::Text(first) + J::Text(second) + kRootEnd);
  } else {
    EXPECT_FALSE(Exists(JournalIn<J>(dirs.capture)));
  }
}

// Replay journals without their two header lines.
inline constexpr const char* kShortHeaders[] = {"", kDeclaration, "<?xml version=\"1.0\""};

// A replay journal that holds only `header`: the check that opened it
// answers inactive, the later ones active, and reads then meet the end.
template <typename J>
void ExpectShortHeaderReads(const char* header) {
  TempDir dir;
  const std::string replay = dir.Sub("replay");
  WriteFile(JournalIn<J>(replay), header);
  const ChildOutcome outcome = RunChild(dir, ReplayFrom<J>(replay), [] {
    ExpectReadUntouched<J>(0);
    ExpectReadUntouched<J>(J::kFailed);
    ExpectReadUntouched<J>(J::kFailed);
  });
  QELREC_EXPECT_CHILD_OK(outcome);
  EXPECT_EQ(outcome.err, kActivated);
}

// ---------------------------------------------------------------------------
// The reader on journals written by hand. Each case is a list of reads, in
// order, with what each must give: a failed read does not resynchronise,
// so the reads after a failure show where it stopped.

// What every reader step says: the read's result and what it writes on
// standard error. A suite's own step type derives from it, adding what its
// reader's outputs must hold, and gets the makers of failed steps.
template <typename J, typename Step>
struct ReadStep {
  int result = 0;
  std::string err;                  // exact text on standard error
  const char* errNaming = nullptr;  // else: one error line naming this
  bool untouched = false;           // no output written at all

  static Step Fails(const std::string& text) {
    Step s;
    s.result = J::kFailed;
    s.err = text;
    return s;
  }
  static Step FailsNaming(const char* text) {
    Step s;
    s.result = J::kFailed;
    s.errNaming = text;
    return s;
  }
  // At the end of the file: nothing printed, no output written.
  static Step FailsAtEnd() {
    Step s = Fails("");
    s.untouched = true;
    return s;
  }
  static Step LineNotMatched(const std::string& line) { return Fails(NotMatched<J>(line)); }
};

template <typename Step>
struct JournalReaderCase {
  std::string name;
  std::string body;  // the journal after its two header lines
  std::vector<Step> steps;
  bool crlf = false;
};

// Every case with LF line ends and again with CR LF ones, which must read
// the same way; an echoed line keeps the journal's own line end.
template <typename Case>
std::vector<Case> WithBothLineEnds(std::vector<Case> cases) {
  std::vector<Case> all;
  for (Case& c : cases) {
    Case crlf = c;
    crlf.name += "_CrLf";
    crlf.crlf = true;
    all.push_back(std::move(c));
    all.push_back(std::move(crlf));
  }
  return all;
}

// What one read wrote on standard error: `before` (the activation report,
// at the first read), then exactly `exact` or, when `naming` is given, one
// error line of the journal that names it.
template <typename J>
void ExpectReadErr(bool crlf, const std::string& before, const char* naming,
                   const std::string& exact) {
  std::string err = crlf ? WithoutCr(TakeStderr()) : TakeStderr();
  ASSERT_EQ(err.compare(0, before.size(), before), 0) << err;
  err.erase(0, before.size());
  if (naming) {
    EXPECT_TRUE(err.starts_with(std::string(J::kName) + " error : ")) << err;
    EXPECT_NE(err.find(naming), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  } else {
    EXPECT_EQ(err, exact);
  }
}

// Makes the case's reads in a replay child, after `prepare` when given,
// each checked by `expectStep(step, crlf, before)`.
template <typename J, typename Step>
void ExpectReadsInOrder(const JournalReaderCase<Step>& c,
                        void (*expectStep)(const Step&, bool, const std::string&),
                        void (*prepare)() = nullptr) {
  TempDir dir;
  const std::string replay = dir.Sub("replay");
  const std::string journal = JournalHeader() + c.body;
  WriteFile(JournalIn<J>(replay), c.crlf ? ToCrLf(journal) : journal);

  const ChildOutcome outcome = RunChild(dir, ReplayFrom<J>(replay), [&] {
    if (prepare) prepare();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("read " + std::to_string(i + 1));
      // The activation report comes with the first read.
      expectStep(c.steps[i], c.crlf, i == 0 ? kActivated : "");
    }
  });
  QELREC_EXPECT_CHILD_OK(outcome);
}

// ---------------------------------------------------------------------------
// Round trips: items written by a capture run and read back by a replay
// run, in other processes.

struct RoundTripCase {
  const char* name;
  unsigned seed;
  int count;
  bool xmlSafeNames;
};

inline std::string AlphabetOf(const RoundTripCase& c) {
  return c.xmlSafeNames ? XmlSafeAlphabet() : PrintableAlphabet();
}

// A replay child that reads every item, then the root end line and the
// end of the file. Stops at the first item that does not read back, so
// that one fault is not reported once per later item.
template <typename J>
std::function<void()> ReadAll(const std::vector<typename J::Item>& items) {
  return [&items] {
    for (const auto& item : items) {
      J::ExpectRead(item);
      if (::testing::Test::HasFailure()) return;
    }
    typename J::Reading rootEnd;
    EXPECT_EQ(rootEnd.Next(), J::kFailed);
    if (J::kRootEndUntouched) {
      EXPECT_TRUE(rootEnd.Untouched());
    }
    ExpectReadUntouched<J>(J::kFailed);
  };
}

template <typename J>
void ExpectRoundTrip(const std::vector<typename J::Item>& items) {
  TempDir dir;
  const std::string capture = dir.Sub("capture");

  const ChildOutcome written = RunChild(dir, CaptureIn<J>(capture), [&] {
    for (const auto& item : items) EXPECT_EQ(J::Write(item), 0);
  });
  QELREC_EXPECT_CHILD_OK(written);
  EXPECT_EQ(written.err, kActivated);
  const std::string journal = ReadFile(JournalIn<J>(capture));
  ASSERT_TRUE(journal == JournalHeader() + Texts<J>(items) + kRootEnd)
      << "the journal differs from the expected text";

  const std::string rootEndError = NotMatched<J>("</ROOT>\n");
  const ChildOutcome read = RunChild(dir, ReplayFrom<J>(capture), ReadAll<J>(items));
  QELREC_EXPECT_CHILD_OK(read);
  EXPECT_EQ(read.err, kActivated + rootEndError);

  // The same journal with CR LF line ends reads the same way.
  const std::string crlfDir = dir.Sub("crlf");
  WriteFile(JournalIn<J>(crlfDir), ToCrLf(journal));
  const ChildOutcome crlf = RunChild(dir, ReplayFrom<J>(crlfDir), ReadAll<J>(items));
  QELREC_EXPECT_CHILD_OK(crlf);
  EXPECT_EQ(WithoutCr(crlf.err), kActivated + rootEndError);
}

inline bool XmllintAvailable() {
  return std::system("xmllint --version >/dev/null 2>&1") == 0;
}

// The journal that a capture run of `items` closes at exit passes xmllint.
template <typename J>
void ExpectClosedJournalIsWellFormedXml(const std::vector<typename J::Item>& items) {
  TempDir dir;
  const std::string capture = dir.Sub("capture");
  QELREC_EXPECT_CHILD_OK(RunChild(dir, CaptureIn<J>(capture), [&] {
    for (const auto& item : items) J::Write(item);
  }));
  const std::string command = "xmllint --noout '" + JournalIn<J>(capture) + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// ---------------------------------------------------------------------------
// The journal after a replay write, and after its exit handler.

template <typename J>
void ExpectWriteDuringReplayChangesNothing(const typename J::Item& first,
                                           const typename J::Item& second,
                                           const typename J::Item& intruder) {
  TempDir dir;
  const std::string replay = dir.Sub("replay");
  const std::string journal = JournalHeader() + J::Text(first) + J::Text(second) + kRootEnd;
  WriteFile(JournalIn<J>(replay), journal);

  const ChildOutcome outcome = RunChild(dir, ReplayFrom<J>(replay), [&] {
    J::ExpectRead(first);
    J::Write(intruder);
    J::ExpectRead(second);  // the reader has not moved
  });
  QELREC_EXPECT_CHILD_OK(outcome);
  EXPECT_EQ(outcome.err, kActivated);
  EXPECT_EQ(ReadFile(JournalIn<J>(replay)), journal);
}

// The exit handler runs once more when the child exits and must find
// nothing to close.
template <typename J>
void ExpectCaptureClosedByExitHandlerIsNotTouchedAgain(const typename J::Item& first,
                                                       const typename J::Item& late) {
  TempDir dir;
  const std::string capture = dir.Sub("capture");
  const ChildOutcome outcome = RunChild(dir, CaptureIn<J>(capture), [&] {
    EXPECT_EQ(J::Write(first), 0);
    EXPECT_EQ(J::CloseRoot(), 0);
    J::Write(late);
    typename J::Reading read;
    read.Next();
    EXPECT_TRUE(read.Untouched());
  });
  QELREC_EXPECT_CHILD_OK(outcome);
  EXPECT_EQ(outcome.err, kActivated);
  EXPECT_EQ(ReadFile(JournalIn<J>(capture)), JournalHeader() + J::Text(first) + kRootEnd);
}

template <typename J>
void ExpectReplayClosedByExitHandlerIsNotTouchedAgain(const typename J::Item& first,
                                                      const typename J::Item& second) {
  TempDir dir;
  const std::string replay = dir.Sub("replay");
  WriteFile(JournalIn<J>(replay), JournalHeader() + J::Text(first) + J::Text(second) + kRootEnd);
  const ChildOutcome outcome = RunChild(dir, ReplayFrom<J>(replay), [&] {
    J::ExpectRead(first);
    EXPECT_EQ(J::CloseRoot(), 0);
    typename J::Reading late;
    late.Next();
    EXPECT_TRUE(late.Untouched());
  });
  QELREC_EXPECT_CHILD_OK(outcome);
  EXPECT_EQ(outcome.err, kActivated);
}

// ---------------------------------------------------------------------------
// A capture run killed between two items keeps every item it wrote.

// One byte through a pipe, retried when a signal interrupts the call.
inline bool WriteByte(int fd) {
  const char c = 'i';
  for (;;) {
    const ssize_t n = ::write(fd, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

inline bool ReadByte(int fd) {
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Writes `items` in a capture child, which is killed once the first `kept`
// are written; the journal then holds exactly those, which read back.
template <typename J>
void ExpectKilledCaptureKeepsExactly(const std::vector<typename J::Item>& items, int kept) {
  TempDir dir;
  const std::string capture = dir.Sub("capture");
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);

  // The child says when each item is written and waits to be told to go
  // on; the parent kills it instead after the last item it keeps.
  const Child child = StartChild(dir, CaptureIn<J>(capture), [&] {
    ::close(ready[0]);
    ::close(go[1]);
    for (const auto& item : items) {
      J::Write(item);
      if (!WriteByte(ready[1]) || !ReadByte(go[0])) break;
    }
  });
  KillOnExit guard(child.pid);
  ::close(ready[1]);
  ::close(go[0]);
  for (int i = 0; i < kept; ++i) {
    ASSERT_TRUE(ReadByte(ready[0])) << "the child stopped after " << i << " " << J::kUnit;
    if (i + 1 < kept) {
      ASSERT_TRUE(WriteByte(go[1]));
    }
  }
  ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
  guard.Release();
  const ChildOutcome killed = WaitChild(child);
  ::close(ready[0]);
  ::close(go[1]);
  EXPECT_EQ(killed.signal, SIGKILL) << Describe(killed);

  const std::vector<typename J::Item> written(items.begin(), items.begin() + kept);
  // No root end: the exit handler never ran.
  EXPECT_TRUE(ReadFile(JournalIn<J>(capture)) == JournalHeader() + Texts<J>(written))
      << "the journal does not hold exactly the " << kept << " " << J::kUnit << " written";

  const ChildOutcome replayed = RunChild(dir, ReplayFrom<J>(capture), [&] {
    for (const auto& item : written) J::ExpectRead(item);
    // The end of the file: nothing more, nothing printed.
    ExpectReadUntouched<J>(J::kFailed);
  });
  QELREC_EXPECT_CHILD_OK(replayed);
  EXPECT_EQ(replayed.err, kActivated);
}

}  // namespace qelrec
