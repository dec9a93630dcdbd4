/// @file
/// The disconnection manager brackets work that must not count as a user
/// transaction.
#pragma once

#include "QELHostExport.h"

/// Brackets work that must not count as a user transaction: a main-thread
/// queue brackets the delivery of each interaction message
/// (QELSysThrMsgTTI) with it, when one is installed. Main thread only, as
/// are all its members.
class QEL_HOST_API QELDisconnectionManager {
 public:
  QELDisconnectionManager() = default;
  QELDisconnectionManager(const QELDisconnectionManager&) = delete;
  QELDisconnectionManager& operator=(const QELDisconnectionManager&) = delete;
  virtual ~QELDisconnectionManager();

  /// The installed manager.
  /// @return It, or null unless a program installed one.
  static QELDisconnectionManager* GetManager();
  /// Installs a manager.
  /// @param manager The manager (not owned; it must outlive its
  ///        installation); null uninstalls.
  static void Install(QELDisconnectionManager* manager);

  /// Opens a bracket: adds one to the depth.
  /// @return The depth after.
  virtual int TransactionToIgnoreBegins();
  /// Closes a bracket: takes one from the depth.
  /// @return The depth after.
  virtual int TransactionToIgnoreEnds();
  /// The depth of the current bracket.
  /// @return The depth; 0 outside any.
  int Depth() const { return _depth; }

 private:
  int _depth = 0;
};
