// A journal's state, which both journals share: activation from the
// environment, the header and root lines, and the close at exit.
//
// Invariants of a journal file:
//   - it starts with the XML declaration and "<ROOT>", written when a
//     capture run activates the journal;
//   - every element is written and flushed at once, so a capture that is
//     killed keeps every complete message written before the kill;
//   - "</ROOT>" is written only by the exit handler.
//
// States of a journal, one per process (QELJournalState):
//   undecided  nothing asked yet: no stream, nothing printed
//   inactive   no journal for this process, no stream; checks answer 0
//   capture    the stream is open for writing, the header lines written
//   replay     the stream is open for reading, past the header lines
//   closed     the stream is closed; checks still answer 1, and writes and
//              reads find no stream
// Builds that check the thread rules check at every entry point that the
// stream agrees with the state (QELJournalCheckState).
//
// Transitions (every other event leaves the state as it is):
//   state      event                                 next       made by
//   undecided  first check, a setting missing        inactive   QELJournalActivate
//   undecided  first check, path too long or the     inactive   QELJournalActivate
//              file cannot be opened (reported)
//   undecided  first check, capture directory set    capture    QELJournalActivate
//   undecided  first check, replay directory only    replay     QELJournalActivate
//   capture    close, by the exit handler that the   closed     QELJournalClose
//              check registered ("</ROOT>" written)
//   replay     close, when the handler is called     closed     QELJournalClose
// A replay journal without its two header lines is still replay: the
// first check answers 0, later ones 1, and reads fail at the end of file.
#pragma once

#include <cstdio>

#include "QELThreads.h"

enum class QELJournalState : unsigned char { kUndecided, kInactive, kCapture, kReplay, kClosed };

struct QELJournal {
  const char* fileName;     // "BBRecord.xml" or "ThrMsgRecord.xml"
  const char* errorPrefix;  // "BBRecord error : " or "ThrMsgRecord error : "
  const char* gateSetting;  // a setting that must also be present, or null
  int (*closeHandler)(int);

  // The main thread's, as every journal operation is; the exit handler's
  // at exit (QELJournalClose).
  QELJournalState state QEL_GUARDED_BY(QELMainThread) = QELJournalState::kUndecided;
  std::FILE* stream QEL_GUARDED_BY(QELMainThread) = nullptr;  // open exactly in capture and replay
};

// The activation check: decides once, opens the journal, and gives 1 when
// the journal is active. Main thread only, like every journal operation:
// in builds that check the thread rules, another thread ends the process
// with a line naming the journal.
int QELJournalActivate(QELJournal& journal) QEL_ASSERT_CAPABILITY(QELMainThread);

// The open stream of a capture run, or null: writes go nowhere during a
// replay run or once the journal is closed.
std::FILE* QELJournalWriter(QELJournal& journal);
// The open stream of a replay run, or null.
std::FILE* QELJournalReader(QELJournal& journal);

// The exit handler's work: "</ROOT>", then the stream is closed. At the
// process's exit, on the thread that calls exit, when no other thread uses
// the journals.
int QELJournalClose(QELJournal& journal);

// In builds that check the thread rules, ends the process through
// QELFatalError ("AssertionFailed:journal state", with the file's name,
// the state and what contradicts it) when the journal's fields contradict
// its state: a stream while undecided, inactive or closed; none in capture
// or replay; in capture a stream that cannot write, in replay one that
// cannot read. Other builds check nothing. Every entry point above calls
// it first. Main thread only.
void QELJournalCheckState(const QELJournal& journal) QEL_REQUIRES(QELMainThread);
