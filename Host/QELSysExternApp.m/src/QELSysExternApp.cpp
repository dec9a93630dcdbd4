// The external application library's own poll loop for backbone descriptors.
#include "QELSysExternApp.h"

#include <poll.h>

#include <cerrno>
#include <vector>

namespace {

struct Watch {
  int fd;
  QELCommand* command;
  void* data;
  QELFileDescriptorCB callback;
  bool live;
};

// The loop's thread only.
std::vector<Watch>& Watches() {
  static auto* watches = new std::vector<Watch>;  // lives until the process ends
  return *watches;
}

}  // namespace

int BackBoneAddCB(int descriptor, void* data, QELFileDescriptorCB callback, QELCommand** command) {
  if (descriptor < 0 || !callback) return -1;
  const QELString name("BackBoneSender");
  QELCommand* sender = new QELCommand(nullptr, &name);
  Watches().push_back({descriptor, sender, data, callback, true});
  if (command) *command = sender;
  return 0;
}

int BackBoneRmvCB(int descriptor, QELCommand* command) {
  for (Watch& w : Watches()) {
    if (w.live && w.fd == descriptor && w.command == command) {
      // Only marked here: a callback may remove a watch during the turn.
      w.live = false;
      QELCleaner::DeleteOnTransactionEnd(command);
      return 0;
    }
  }
  return -1;
}

int QELExternAppRunOnce(int timeoutMs) {
  std::vector<Watch>& watches = Watches();
  std::erase_if(watches, [](const Watch& w) { return !w.live; });
  std::vector<pollfd> fds;
  fds.reserve(watches.size());
  for (const Watch& w : watches) fds.push_back({w.fd, POLLIN, 0});
  const int ready = poll(fds.data(), fds.size(), timeoutMs);
  if (ready < 0 && errno != EINTR) return -1;
  int ran = 0;
  for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const Watch w = watches[i];  // a callback may add watches, which can move the list
    if (!w.live) continue;
    w.callback(w.command, w.fd, w.data);
    ++ran;
  }
  QELCleaner::EndTransaction();
  return ran;
}

int QELExternAppWatchCount() {
  int n = 0;
  for (const Watch& w : Watches()) n += w.live;
  return n;
}
