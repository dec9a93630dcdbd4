// The cleaner: commands destroyed at the end of the current transaction.
#include "QELCommand.h"

#include <vector>

#include "QELThreads.h"

namespace {

struct CleanerList {
  QELMutex mutex;
  std::vector<QELCommand*> pending QEL_GUARDED_BY(mutex);
};

CleanerList& List() {
  static auto* list = new CleanerList;  // lives until the process ends
  return *list;
}

}  // namespace

void QELCleaner::DeleteOnTransactionEnd(QELCommand* command) {
  if (!command) return;
  CleanerList& list = List();
  QELMutexLock lock(list.mutex);
  list.pending.push_back(command);
}

int QELCleaner::EndTransaction() {
  CleanerList& list = List();
  int destroyed = 0;
  // Destructors may hand over more commands (a subscriber deletes its
  // queue, which hands over its sender): loop until nothing is left.
  for (;;) {
    std::vector<QELCommand*> batch;
    {
      QELMutexLock lock(list.mutex);
      batch.swap(list.pending);
    }
    if (batch.empty()) return destroyed;
    for (QELCommand* command : batch) {
      delete command;
      ++destroyed;
    }
  }
}

int QELCleaner::PendingCount() {
  CleanerList& list = List();
  QELMutexLock lock(list.mutex);
  return static_cast<int>(list.pending.size());
}
