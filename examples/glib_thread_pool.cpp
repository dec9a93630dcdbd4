// A GLib program whose worker threads hand results to the main thread: the
// program runs g_main_loop_run as it always would, QELHostGlibAttach adds
// the application's turns to GLib's default context, and each result is a
// closure (QELRunOnMainThread) that GLib's dispatch runs on the main
// thread. The last result quits GLib's loop. Exit status 0 when every
// result arrived once, from inside g_main_loop_run on the main thread.
#include <glib.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "QELApplication.h"
#include "QELHostGlib.h"
#include "QELRunOnMainThread.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kResultsEach = 2500;
constexpr int kResults = kWorkers * kResultsEach;

// The main thread's view of the results; only the main thread touches it.
struct Tally {
  GMainLoop* loop;
  long sum = 0;
  int received = 0;
  int outsideGlib = 0;
};

}  // namespace

int main() {
  QELApplication app("glib-thread-pool-example");  // this thread becomes the main thread
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const unsigned int source = QELHostGlibAttach(&app, nullptr);  // the default context
  if (source == 0) return 1;
  Tally tally{loop};

  std::vector<std::thread> workers;
  workers.reserve(kWorkers);
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&tally, w] {
      for (int i = 0; i < kResultsEach; ++i) {
        const long result = long{w} * kResultsEach + i;
        QELRunOnMainThread([&tally, result] {            // any thread
          if (g_main_depth() == 0) ++tally.outsideGlib;  // not run by a GLib dispatch
          tally.sum += result;
          if (++tally.received == kResults) g_main_loop_quit(tally.loop);
        });
      }
    });
  }
  g_main_loop_run(loop);  // the closures run here
  for (std::thread& worker : workers) worker.join();

  QELHostGlibDetach(source);  // before the application goes
  g_main_loop_unref(loop);
  const long expected = long{kResults} * (kResults - 1) / 2;
  std::printf("glib thread pool: %d of %d results, sum %s, %d outside GLib's dispatch\n",
              tally.received, kResults, tally.sum == expected ? "matches" : "DIFFERS",
              tally.outsideGlib);
  return tally.received == kResults && tally.sum == expected && tally.outsideGlib == 0 ? 0 : 1;
}
