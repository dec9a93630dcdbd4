// The application's interaction notifier, whose busy count tells whether
// the application may take notifications now.
#pragma once

#include <cstdint>

#include "QELHostExport.h"

// Main thread only.
class QEL_HOST_API QELNotifier {
 public:
  // Non-zero while the application is busy (inside an interaction). Main thread only.
  std::int32_t _busyCount = 0;

  // The application's notifier; null until the program installs one. Main
  // thread only.
  static QELNotifier* QELAppInt;
};
