// A Qt program whose worker threads hand results to the main thread: the
// program runs QCoreApplication::exec as it always would, a QELHostQtDriver
// runs the application's turns from Qt's event dispatcher (GLib's, Qt's
// default, or Qt's own with QT_NO_GLIB=1), and each result is a closure
// (QELRunOnMainThread) run on the main thread. The last result quits Qt's
// loop. Exit status 0 when every result arrived once, from inside exec on
// the main thread, under the dispatcher that QT_NO_GLIB asks for.
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "QELApplication.h"
#include "QELHostQt.h"
#include "QELRunOnMainThread.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kResultsEach = 2500;
constexpr int kResults = kWorkers * kResultsEach;

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  QELApplication app("qt-thread-pool-example");  // this thread becomes the main thread
  long sum = 0;
  int received = 0;
  int offQtThread = 0;
  {
    QELHostQtDriver driver(&app);  // destroyed before the application

    std::vector<std::thread> workers;
    workers.reserve(kWorkers);
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < kResultsEach; ++i) {
          const long result = long{w} * kResultsEach + i;
          QELRunOnMainThread([&, result] {  // any thread
            if (QThread::currentThread() != qt.thread()) ++offQtThread;
            sum += result;
            if (++received == kResults) QCoreApplication::quit();
          });
        }
      });
    }
    QCoreApplication::exec();  // the closures run here
    for (std::thread& worker : workers) worker.join();
  }

  const char* dispatcher = QAbstractEventDispatcher::instance()->metaObject()->className();
  const bool glibDispatcher = std::strstr(dispatcher, "Glib") != nullptr;
  const bool asAsked = !(std::getenv("QT_NO_GLIB") && glibDispatcher);
  const long expected = long{kResults} * (kResults - 1) / 2;
  std::printf("qt thread pool (%s): %d of %d results, sum %s, %d off Qt's thread\n", dispatcher,
              received, kResults, sum == expected ? "matches" : "DIFFERS", offQtThread);
  return received == kResults && sum == expected && offQtThread == 0 && asAsked ? 0 : 1;
}
