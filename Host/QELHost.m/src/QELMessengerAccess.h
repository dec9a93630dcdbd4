// What the event loop needs of the messenger: its descriptor and its jobs.
#pragma once

#include <cstdint>

#include "QELThrWinMessenger.h"

struct QELMessengerAccess {
  // Null when the wake-up descriptor cannot be made.
  static QELThrWinMessenger* Create();
  // Ends the messenger: waits for the sends under way, drops the jobs not
  // yet run, handing each to its function's dropper when it has one
  // (QELThrWinMessenger::SetDropper) on the calling thread, and frees them;
  // its memory stays for later sends, refused.
  // Withdraws it from QELThrWinInit first when it is published there.
  static void Destroy(QELThrWinMessenger* messenger);
  // Makes `messenger` (null: none) the one QELThrWinInit gives.
  static void Publish(QELThrWinMessenger* messenger);
  static int Fd(const QELThrWinMessenger* messenger);
  // Wakes the loop without a job (for Quit). Any thread.
  static void Wake(const QELThrWinMessenger* messenger);
  // Runs the jobs sent so far, in order; gives how many ran. Once a job
  // ends at or past `deadline` (Ticks; 0: none), it stops with the rest
  // still to run, sets `*cut` and signals its descriptor again, so that
  // the next turn goes on with them. Main thread only.
  static int RunJobs(QELThrWinMessenger* messenger, std::int64_t deadline, bool* cut);
};
