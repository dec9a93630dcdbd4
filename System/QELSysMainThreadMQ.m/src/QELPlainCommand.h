// The bare command the library makes wherever it needs a command of its own.
#pragma once

#include "QELCommand.h"

class QELPlainCommand : public QELCommand {
 public:
  QELPlainCommand(QELCommand* parent, const QELString& name) : QELCommand(parent, &name) {}
};

// The main-thread subscription command ("MTMsgQSubscriptor"), owner of the
// descriptor watches; null until the main-thread queue is first asked for.
QELCommand* QELMainThreadSubscriptionCommand();
