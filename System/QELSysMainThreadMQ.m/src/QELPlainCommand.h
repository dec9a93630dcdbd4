// The bare command the library makes wherever it needs a command of its own,
// and the making of main-thread queues and their shared command.
#pragma once

#include "QELCommand.h"

class QELMainThreadMessageQueue;

class QELPlainCommand : public QELCommand {
 public:
  QELPlainCommand(QELCommand* parent, const QELString& name) : QELCommand(parent, &name) {}
};

// The main-thread subscription command ("MTMsgQSubscriptor"), owner of the
// descriptor watches; null until the main-thread queue is first asked for.
QELCommand* QELMainThreadSubscriptionCommand();

// A new main-thread queue without a name, or null when it or its host state
// cannot be made.
QELMainThreadMessageQueue* QELMakeMainThreadMessageQueue();
