/// @file
/// The application's interaction notifier, whose busy count tells whether
/// the application may take notifications now.
#pragma once

#include <cstdint>

#include "QELHostExport.h"

/// The application's notifier: while its busy count is not zero, a
/// main-thread queue defers the single messages it receives to a later
/// turn. Main thread only.
class QEL_HOST_API QELNotifier {
 public:
  /// Non-zero while the application is busy (inside an interaction). Main thread only.
  std::int32_t _busyCount = 0;

  /// The application's notifier; null until the program installs one (it
  /// stays the program's). Main thread only.
  static QELNotifier* QELAppInt;
};
