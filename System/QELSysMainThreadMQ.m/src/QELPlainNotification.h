// The empty notification handed to the record controller with each save.
#pragma once

#include "QELCommand.h"

class QELPlainNotification : public QELNotification {
 public:
  QELPlainNotification() : QELNotification(0) {}
};
