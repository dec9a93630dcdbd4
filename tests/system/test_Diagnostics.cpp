// The library's and the host's lines reach an application's diagnostic
// handler as they would have reached their streams, without their newline.
#include "QELDiagnostics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QELApplication.h"
#include "QELBBRecordCmd.h"
#include "QELThrWinMessenger.h"
#include "QELUtilities.h"
#include "SystemTestSupport.h"
#include "ZYNSysMainThreadMsgQ.h"

namespace {

using Lines = std::vector<std::pair<int, std::string>>;

void Collect(int stream, const char* line, void* data) {
  static_cast<Lines*>(data)->emplace_back(stream, line);
}

// What an operation writes: once to the streams, then once to a handler;
// the handler's lines, each with its newline, are what the stream had.
struct RoutedCase {
  const char* name;
  int stream;
  std::function<void()> operation;
  const char* pattern;  // what the handler's lines match, joined by newlines; * stands for any text
};

// Whether `text` matches `pattern`, in which each * stands for any text.
bool Matches(const char* text, const char* pattern) {
  if (*pattern == '\0') return *text == '\0';
  if (*pattern == '*')
    return Matches(text, pattern + 1) || (*text != '\0' && Matches(text + 1, pattern));
  return *text == *pattern && Matches(text + 1, pattern + 1);
}

void SleepThreeMs(void* /*unused*/) {
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
}

const RoutedCase kRoutedCases[] = {
    {"RecordCommandTraces", 2,
     [] {
       auto* command = new QELBBRecordCmd;
       QELCleaner::DeleteOnTransactionEnd(command);
       QELCleaner::EndTransaction();
     },
     "QELBBRecordCmd::CTOR () <0x*> \nQELBBRecordCmd::DTOR () <0x*> "},
    {"SlowCallback", 2,
     [] {
       setenv("QEL_WARN_SLOW_MS", "1", 1);
       QELApplication app("diagnostics");
       unsetenv("QEL_WARN_SLOW_MS");
       app.Messenger()->Send(nullptr, SleepThreeMs);
       app.ProcessEvents(0);
     },
     "slow main-thread callback: messenger job ran *.* ms (over 1 ms) in the messenger jobs phase"},
};

class RoutedLinesTest : public ::testing::TestWithParam<RoutedCase> {};

TEST_P(RoutedLinesTest, TheHandlerGetsWhatTheStreamWouldHaveHad) {
  const RoutedCase& c = GetParam();
  c.stream == 1 ? testing::internal::CaptureStdout() : testing::internal::CaptureStderr();
  c.operation();
  const std::string streamed = c.stream == 1 ? testing::internal::GetCapturedStdout()
                                             : testing::internal::GetCapturedStderr();
  Lines lines;
  QELSetDiagnosticHandler(Collect, &lines);
  c.stream == 1 ? testing::internal::CaptureStdout() : testing::internal::CaptureStderr();
  c.operation();
  const std::string leaked = c.stream == 1 ? testing::internal::GetCapturedStdout()
                                           : testing::internal::GetCapturedStderr();
  QELSetDiagnosticHandler(nullptr, nullptr);

  EXPECT_EQ(leaked, "");
  std::string joined;
  for (const auto& [stream, line] : lines) {
    EXPECT_EQ(stream, c.stream) << line;
    joined += line + "\n";
  }
  const std::string pattern = std::string(c.pattern) + "\n";
  EXPECT_TRUE(Matches(streamed.c_str(), pattern.c_str())) << streamed;
  EXPECT_TRUE(Matches(joined.c_str(), pattern.c_str())) << joined;
}

INSTANTIATE_TEST_SUITE_P(Cases, RoutedLinesTest, ::testing::ValuesIn(kRoutedCases),
                         systest::CaseName());

// The typed queue's warning to standard output, for a queue first asked
// for off the main thread: once per process.
TEST(RoutedLinesDeathTest, TheTypedQueuesWarningGoesToTheHandler) {
  systest::InFreshProcess([] {
    QELApplication app("diagnostics");
    Lines lines;
    QELSetDiagnosticHandler(Collect, &lines);
    testing::internal::CaptureStdout();
    std::thread([] { ZYNSysMainThreadMsgQ::Instance(); }).join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    QELSetDiagnosticHandler(nullptr, nullptr);
    const Lines expected{
        {1,
         "WARNING: ZYNSysMainThreadMsgQ::Init has not been called from the main thread. "
         "Please fix your application code to comply to the ZYNSysMainThreadMsgQ usage "
         "contract."}};
    EXPECT_EQ(lines, expected);
  });
}

// A fatal error's two lines reach the handler before the process ends.
TEST(RoutedLinesDeathTest, AFatalErrorsLinesGoToTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        QELSetDiagnosticHandler([](int stream, const char* line,
                                   void*) { std::fprintf(stderr, "routed %d:%s|", stream, line); },
                                nullptr);
        QELFatalError("AssertionFailed:_obj", nullptr, nullptr, nullptr, "some\\path", 417);
      },
      "routed 2:QELFatalError: AssertionFailed:_obj\\|routed 2:  at some.path, line 417\\|");
}

}  // namespace
