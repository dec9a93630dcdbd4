// The disconnection manager brackets work that must not count as a user
// transaction.
#pragma once

#include "QELHostExport.h"

// Main thread only, as are all its members.
class QEL_HOST_API QELDisconnectionManager {
 public:
  QELDisconnectionManager() = default;
  QELDisconnectionManager(const QELDisconnectionManager&) = delete;
  QELDisconnectionManager& operator=(const QELDisconnectionManager&) = delete;
  virtual ~QELDisconnectionManager();

  // Null unless a program installed a manager.
  static QELDisconnectionManager* GetManager();
  // Installs `manager` (not owned; null uninstalls).
  static void Install(QELDisconnectionManager* manager);

  // Depth of the current bracket: Begins adds one, Ends takes one away.
  virtual int TransactionToIgnoreBegins();
  virtual int TransactionToIgnoreEnds();
  int Depth() const { return _depth; }

 private:
  int _depth = 0;
};
