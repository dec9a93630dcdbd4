// Process-wide hooks of the application: the interaction notifier and the
// disconnection manager.
#include "QELNotifier.h"
#include "QELDisconnectionManager.h"
#include "QELThreads.h"

// Keeps two process-wide pointers, null at the start. The manager's is set and read on the main
// thread, and its Begins and Ends calls keep a nesting depth, each giving the new value.
QELNotifier* QELNotifier::QELAppInt = nullptr;

namespace {
QELDisconnectionManager* gManager = nullptr;
}

QELDisconnectionManager::~QELDisconnectionManager() {
  // A manager replaced by a later Install leaves its successor in place when destroyed.
  if (gManager == this) gManager = nullptr;
}

QELDisconnectionManager* QELDisconnectionManager::GetManager() {
  QEL_ASSERT_MAIN_THREAD("QELDisconnectionManager::GetManager");
  return gManager;
}
void QELDisconnectionManager::Install(QELDisconnectionManager* manager) {
  QEL_ASSERT_MAIN_THREAD("QELDisconnectionManager::Install");
  gManager = manager;
}
int QELDisconnectionManager::TransactionToIgnoreBegins() {
  return ++_depth;
}
int QELDisconnectionManager::TransactionToIgnoreEnds() {
  return --_depth;
}
