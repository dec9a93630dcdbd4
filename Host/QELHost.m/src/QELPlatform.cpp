// eventfd, epoll, the monotonic clock, gettid, futex, membarrier, mmap and
// the dynamic loader behind the host's platform layer.
#include "QELPlatform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace qelhost {

// Wraps Linux system calls so that failures come back as null, false or -1. A thread blocked in
// Poller::Wait can be woken by WakeFd::Signal on a watched descriptor, and the clock functions
// serve both deadlines and the tick scale.
WakeFd::WakeFd() : _fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeFd::~WakeFd() {
  if (_fd >= 0) close(_fd);
}

// The kernel adds up the ones written, so several signals before a drain leave one readable state.
// A full counter ends the loop too, with the descriptor already readable.
void WakeFd::Signal() const {
  const std::uint64_t one = 1;
  while (write(_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WakeFd::Drain() const {
  // One read takes the whole count and leaves the descriptor clear; a
  // signal after it makes it readable again, which is what it should.
  std::uint64_t value = 0;
  while (read(_fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

bool WakeFd::WaitReadable(int timeoutMs) const {
  pollfd p{_fd, POLLIN, 0};
  // Fixed before the loop, so that interruptions don't lengthen the wait: 100 ms interrupted after
  // 30 polls again for 70.
  const Deadline deadline = Deadline::FromTimeout(timeoutMs);
  for (;;) {
    const int n = poll(&p, 1, deadline.LeftMs());
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

Poller::Poller() : _fd(epoll_create1(EPOLL_CLOEXEC)) {}

Poller::~Poller() {
  if (_fd >= 0) close(_fd);
}

bool Poller::Watch(int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (epoll_ctl(_fd, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  // Already watched: a refresh keeps it.
  return errno == EEXIST && epoll_ctl(_fd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

bool Poller::WatchSignals(int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.fd = fd;
  return epoll_ctl(_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Poller::Unwatch(int fd) {
  epoll_ctl(_fd, EPOLL_CTL_DEL, fd, nullptr);
}

int Poller::Wait(Event* events, int capacity, int timeoutMs) {
  epoll_event raw[64];
  // Descriptors beyond the 64 that `raw` holds stay ready for a later wait.
  if (capacity > 64) capacity = 64;
  const int n = epoll_wait(_fd, raw, capacity, timeoutMs);
  // An interrupted wait looks like a timeout, so ProcessEvents runs it as an idle turn instead of
  // failing.
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n; ++i) events[i].fd = raw[i].data.fd;
  return n;
}

std::int64_t NowMs() {
  return NowNs() / 1000000;
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long CurrentThreadId() {
  return static_cast<long>(::gettid());
}

std::FILE* CreateFileNoFollow(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, "w");
  if (!stream) ::close(fd);
  return stream;
}

void Yield() {
  sched_yield();
}

long ProcessId() {
  return static_cast<long>(::getpid());
}

void CurrentThreadName(char* out, std::size_t size) {
  pthread_getname_np(pthread_self(), out, size);
}

void FutexWait(int* word, int expected) {
  // The kernel compares the word again before sleeping, so a change made just before the call
  // returns at once. The result is dropped: callers must test the word themselves.
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWakeOne(int* word) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool ProcessMemoryBarrier() {
  // The process registers once, at the first call, for the expedited
  // command.
  static const bool registered =
      syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return registered && syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}

void* MapPages(std::size_t bytes) {
  void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap signals failure with MAP_FAILED, which is not null.
  return at == MAP_FAILED ? nullptr : at;
}

void UnmapPages(void* at, std::size_t bytes) {
  munmap(at, bytes);
}

void* OpenLibrary(const char* file) {
  return dlopen(file, RTLD_NOW | RTLD_LOCAL);
}

void* LibrarySymbol(void* library, const char* symbol) {
  return dlsym(library, symbol);
}

const char* FileHolding(const void* address) {
  Dl_info info{};
  return dladdr(address, &info) ? info.dli_fname : nullptr;
}

namespace {

// Both clocks when the library was loaded.
const std::int64_t gLoadNs = NowNs();
const std::int64_t gLoadTicks = Ticks();

}  // namespace

// Averages over the whole time since loading: 3,000,000 ticks in 1,000,000 ns give about 0.333.
// Until both clocks have advanced it gives 1.0, which also avoids a division by zero.
double NsPerTick() {
  const std::int64_t ticks = Ticks() - gLoadTicks;
  const std::int64_t ns = NowNs() - gLoadNs;
  return ticks > 0 && ns > 0 ? static_cast<double>(ns) / static_cast<double>(ticks) : 1.0;
}

}  // namespace qelhost
