// Being written.
#include "mtmq.h"
int JournalCommand(const Args&) {
  return Fail("journal: not available yet");
}
