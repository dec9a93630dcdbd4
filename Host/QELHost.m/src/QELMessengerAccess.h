// What the event loop needs of the messenger: its descriptor and its jobs.
#pragma once

#include "QELThrWinMessenger.h"

struct QELMessengerAccess {
  // Null when the wake-up descriptor cannot be made.
  static QELThrWinMessenger* Create();
  // Drops the jobs not yet run.
  static void Destroy(QELThrWinMessenger* messenger);
  static int Fd(const QELThrWinMessenger* messenger);
  // Wakes the loop without a job (for Quit). Any thread.
  static void Wake(const QELThrWinMessenger* messenger);
  // Runs the jobs sent so far, in order; gives how many ran. Main thread only.
  static int RunJobs(QELThrWinMessenger* messenger);
};
