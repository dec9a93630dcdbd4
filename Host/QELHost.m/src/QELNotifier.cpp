// Process-wide hooks of the application: the interaction notifier and the
// disconnection manager.
#include "QELNotifier.h"
#include "QELDisconnectionManager.h"

QELNotifier* QELNotifier::QELAppInt = nullptr;

namespace {
QELDisconnectionManager* gManager = nullptr;
}

QELDisconnectionManager::~QELDisconnectionManager() {
  if (gManager == this) gManager = nullptr;
}

QELDisconnectionManager* QELDisconnectionManager::GetManager() {
  return gManager;
}
void QELDisconnectionManager::Install(QELDisconnectionManager* manager) {
  gManager = manager;
}
int QELDisconnectionManager::TransactionToIgnoreBegins() {
  return ++_depth;
}
int QELDisconnectionManager::TransactionToIgnoreEnds() {
  return --_depth;
}
