// The journals' states: the first check's decision from the environment,
// the streams it opens, their close at exit, and the check of each state.
#include "QELJournalState.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <iterator>

#include "QELDiagnostics.h"
#include "QELGlibcStream.h"
#include "QELJournalCursor.h"
#include "QELUtilities.h"

namespace {

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const char kRootStart[] = "<ROOT>\n";

// The stream's buffer: a large message is some hundred kilobytes of text,
// written and read in few system calls. Not a bound of the file format.
constexpr std::size_t kStreamBufferBytes = std::size_t{1} << 16;
// The room for each header line in a replay: the XML declaration, 39
// characters with its line feed, and "<ROOT>" fit; a longer line is read
// as lines of 99 characters, and only two reads are made.
constexpr std::size_t kHeaderLineBytes = 100;

// The first check's decision: the state it leaves the journal in, and
// what it answers.
int Decide(QELJournal& journal) QEL_REQUIRES(QELMainThread) {
  journal.state = QELJournalState::kInactive;
  if (journal.gateSetting && !QELGetEnv(journal.gateSetting)) return 0;
  const char* directory = QELGetEnv("QELRECORDCAPTURE");
  if (!directory) directory = QELGetEnv("QELRECORDREPLAY");
  if (!directory) return 0;
  QELDiagnosticLine(2, "record activated ");

  // The platform's separator; a directory that ends with one gives two,
  // which the system reads as one.
  char path[PATH_MAX];
  const int length = std::snprintf(path, sizeof path, "%s%c%s", directory, '/', journal.fileName);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
    QELDiagnosticLine(2, "%sjournal path too long (%d bytes, the limit is %d) ",
                      journal.errorPrefix, length, PATH_MAX - 1);
    return 0;
  }

  const bool capture = QELGetEnv("QELRECORDCAPTURE") != nullptr;
  // A capture never writes through a link planted under the journal's name.
  journal.stream = capture ? QELCreateFileNoFollow(path) : std::fopen(path, "r");
  if (!journal.stream) {
    QELDiagnosticLine(2, "%scannot open <%s> ", journal.errorPrefix, path);
    return 0;
  }
  // A large message is some hundred kilobytes of text: write and read it in
  // few system calls.
  std::setvbuf(journal.stream, nullptr, _IOFBF, kStreamBufferBytes);
  if (capture) {
    journal.state = QELJournalState::kCapture;
    std::fputs(kDeclaration, journal.stream);
    std::fputs(kRootStart, journal.stream);
    std::fflush(journal.stream);
    QELCallOnExit(journal.closeHandler, 3);
    return 1;
  }
  // Replay: pass over the declaration and the root start line. A journal
  // without them answers 0 now and stays in replay: later checks answer 1,
  // and reads then fail at the end of the file.
  journal.state = QELJournalState::kReplay;
  char header[kHeaderLineBytes];
  if (!QELJournalReadLine(journal.stream, header, sizeof header) ||
      !QELJournalReadLine(journal.stream, header, sizeof header))
    return 0;
  return 1;
}

#if defined(QEL_CHECK_THREAD_RULES)
const char* StateName(QELJournalState state) {
  // In the order of QELJournalState.
  static constexpr const char* kNames[] = {"undecided", "inactive", "capture", "replay", "closed"};
  const auto index = static_cast<std::size_t>(state);
  return index < std::size(kNames) ? kNames[index] : "unknown";
}

// What the journal's fields say against its state, or null when they
// agree.
const char* Contradiction(const QELJournal& journal) QEL_REQUIRES(QELMainThread) {
  switch (journal.state) {
    case QELJournalState::kUndecided:
    case QELJournalState::kInactive:
    case QELJournalState::kClosed:
      return journal.stream ? "with a stream" : nullptr;
    case QELJournalState::kCapture:
      if (!journal.stream) return "without a stream";
      return QELGlibcStream(journal.stream).Writes() ? nullptr : "with a stream that cannot write";
    case QELJournalState::kReplay:
      if (!journal.stream) return "without a stream";
      return QELGlibcStream(journal.stream).Reads() ? nullptr : "with a stream that cannot read";
  }
  return "is no state of a journal";
}
#endif

}  // namespace

void QELJournalCheckState(const QELJournal& journal) {
#if defined(QEL_CHECK_THREAD_RULES)
  if (const char* contradiction = Contradiction(journal))
    QELFatalError("AssertionFailed:journal state", journal.fileName, StateName(journal.state),
                  contradiction, __FILE__, __LINE__);
#else
  static_cast<void>(journal);
#endif
}

int QELJournalActivate(QELJournal& journal) {
  QEL_ASSERT_MAIN_THREAD(journal.fileName);
  QELJournalCheckState(journal);
  switch (journal.state) {
    case QELJournalState::kUndecided:
      return Decide(journal);
    case QELJournalState::kInactive:
      return 0;
    case QELJournalState::kCapture:
    case QELJournalState::kReplay:
    case QELJournalState::kClosed:
      return 1;
  }
  return 0;
}

std::FILE* QELJournalWriter(QELJournal& journal) {
  return QELJournalActivate(journal) && journal.state == QELJournalState::kCapture ? journal.stream
                                                                                   : nullptr;
}

std::FILE* QELJournalReader(QELJournal& journal) {
  return QELJournalActivate(journal) && journal.state == QELJournalState::kReplay ? journal.stream
                                                                                  : nullptr;
}

int QELJournalClose(QELJournal& journal) {
  // At the process's exit, on the thread that calls exit: by then no other
  // thread uses the journals (the main thread's return from main, or a
  // thread that exits once the main thread has stopped using them).
  QELAssumeMainThread();
  QELJournalCheckState(journal);
  if (journal.state != QELJournalState::kCapture && journal.state != QELJournalState::kReplay)
    return 0;
  if (journal.state == QELJournalState::kCapture) std::fputs("</ROOT>\n", journal.stream);
  std::fclose(journal.stream);
  journal.stream = nullptr;
  journal.state = QELJournalState::kClosed;
  return 0;
}
