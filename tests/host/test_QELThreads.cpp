/*
 * Checks thread identity, the choice of main thread and mutex creation against facts taken from
 * outside QELThreads: kernel ids, the process id and pointer values. The application test hands
 * control between two threads through promises, so each look at the main thread happens at a known
 * point in the application's life. The tests share no fixture.
 */
#include "QELThreads.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "QELApplication.h"

namespace {

QELThreads::ThreadId KernelThreadId() {
  return static_cast<QELThreads::ThreadId>(::syscall(SYS_gettid));
}

TEST(HostThreadsTest, CurrentThreadIdIsTheKernelsThreadId) {
  EXPECT_EQ(QELThreads::GetCurrentThreadId(), KernelThreadId());
  QELThreads::ThreadId other = 0;
  std::thread([&other] { other = QELThreads::GetCurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, QELThreads::GetCurrentThreadId());
}

TEST(HostThreadsTest, MainThreadIsTheInitialThreadWithoutAnApplication) {
  ASSERT_EQ(QELApplication::MainApplication(), nullptr);
  ASSERT_NE(QELThreads::GetMainThread(), nullptr);
  // On Linux the initial thread's id equals the process id, so getpid() gives the expected value
  // from whichever thread runs the test.
  EXPECT_EQ(QELThreads::GetMainThread()->GetThreadId(),
            static_cast<QELThreads::ThreadId>(::getpid()));
}

// An application made on another thread makes that thread the main thread,
// for every thread, until it ends.
TEST(HostThreadsTest, ApplicationMakesItsThreadTheMainThread) {
  const QELThreads::ThreadId initial = QELThreads::GetCurrentThreadId();
  std::promise<QELThreads::ThreadId> made;
  std::promise<void> seen;
  std::thread owner([&] {
    QELApplication app("other-thread");
    EXPECT_EQ(QELThreads::GetMainThread()->GetThreadId(), QELThreads::GetCurrentThreadId());
    EXPECT_TRUE(QELThreads::IsMainThread());
    made.set_value(QELThreads::GetCurrentThreadId());
    // Holds the application open until the test thread has made its own checks; without this wait
    // the destructor could run first and the ownerId comparison would race.
    seen.get_future().wait();
  });
  const QELThreads::ThreadId ownerId = made.get_future().get();
  EXPECT_NE(ownerId, initial);
  EXPECT_EQ(QELThreads::GetMainThread()->GetThreadId(), ownerId);
  EXPECT_FALSE(QELThreads::IsMainThread());
  seen.set_value();
  owner.join();
  EXPECT_EQ(QELThreads::GetMainThread()->GetThreadId(), initial)
      << "the main thread did not go back to the initial thread";
  EXPECT_TRUE(QELThreads::IsMainThread());
}

TEST(HostThreadsTest, CreateMutexLeavesAnExistingMutexAlone) {
  QELMutex existing;
  QELMutex* pointer = &existing;
  // A non-null pointer counts as already created: the call still returns 0 and leaves the pointer
  // as it was.
  EXPECT_EQ(ZYNCreateMutex(&pointer, 1), 0);
  EXPECT_EQ(pointer, &existing);

  QELMutex* made = nullptr;
  ASSERT_EQ(ZYNCreateMutex(&made, 1), 0);
  ASSERT_NE(made, nullptr);
  QELMutex* before = made;
  EXPECT_EQ(ZYNCreateMutex(&made, 1), 0);
  EXPECT_EQ(made, before);
  made->Lock();
  made->Unlock();
  delete made;
}

}  // namespace
