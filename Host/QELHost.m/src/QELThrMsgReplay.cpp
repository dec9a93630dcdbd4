// Replay of thread-message states into the queues they were captured from.
#include "QELThrMsgReplay.h"

#include <cstdio>
#include <cstdlib>

#include "QELDiagnostics.h"
#include "QELMainThreadLibrary.h"
#include "QELThrMessageQueue.h"
#include "QELThreads.h"

int ThrMsgReplayWait(QELCommand* /*command*/, QELNotification* /*notification*/,
                     QELMarshal& /*marshal*/) {
  QEL_ASSERT_MAIN_THREAD("ThrMsgReplayWait");
  using ReadState = int (*)(char*, QELThrMessage***, std::int32_t*);
  static const auto read = QELMainThreadLibraryFunction<ReadState>("ReadThrMsgState");
  if (!read) return -1;
  char name[256] = {};
  QELThrMessage** messages = nullptr;
  std::int32_t count = 0;
  // The reader hands over a complete array when it succeeds, and also when
  // only the state's "</STATE>" line is missing, as in a journal cut after
  // its last message: that state is replayed too. Every other outcome
  // leaves no array.
  read(name, &messages, &count);
  if (!messages) return -1;
  QELThrMessageQueue* queue = QELThrMessageQueue::Find(name);
  for (QELThrMessage** m = messages; *m; ++m) {
    if (queue) queue->PutMsg(*m);
    (*m)->Release();
  }
  std::free(messages);
  if (!queue) {
    QELDiagnosticLine(2, "ThrMsgReplayWait: no queue named <%s> ", name);
    return -1;
  }
  return 0;
}
