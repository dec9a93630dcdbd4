/*
 * Checks where a diagnostic line ends up: on the stdout or stderr stream its number names, or in
 * the one handler installed for the whole process. The tests write lines through QELDiagnosticLine
 * while GoogleTest captures the streams, then compare the captured text with what the handler
 * stored through its data pointer. Streams get a newline added to each line and handlers get the
 * text without it, so the expected strings differ between the two paths. The last test swaps
 * handlers while other threads write and balances the totals.
 */
#include "QELDiagnostics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Every line a handler received, in order. Any thread.
struct Received {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;
};

// The data pointer must be the Received given at registration. The text is copied into a
// std::string under the lock, so the stored line doesn't depend on the caller's buffer.
void Collect(int stream, const char* line, void* data) {
  auto* r = static_cast<Received*>(data);
  const std::lock_guard<std::mutex> lock(r->mutex);
  r->lines.emplace_back(stream, line);
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT, so no handler is left pointing at _received once the fixture
  // is destroyed.
  void TearDown() override { QELSetDiagnosticHandler(nullptr, nullptr); }
  Received _received;
};

TEST_F(DiagnosticsTest, WithoutAHandlerEachLineGoesToItsStreamWithItsNewline) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  QELDiagnosticLine(2, "to error %d ", 2);
  QELDiagnosticLine(1, "to output %s", "1");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to output 1\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to error 2 \n");
}

TEST_F(DiagnosticsTest, AHandlerGetsEveryLineWithoutItsNewlineAndTheStreamsNone) {
  QELSetDiagnosticHandler(Collect, &_received);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  QELDiagnosticLine(2, "first %s", "line");
  QELDiagnosticLine(1, "second");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::vector<std::pair<int, std::string>> expected{{2, "first line"}, {1, "second"}};
  EXPECT_EQ(_received.lines, expected);

  QELSetDiagnosticHandler(nullptr, nullptr);  // the streams again
  testing::internal::CaptureStderr();
  QELDiagnosticLine(2, "third");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "third\n");
  EXPECT_EQ(_received.lines.size(), 2u);
}

// Lines longer than the line buffer, on either side of it.
TEST_F(DiagnosticsTest, LongLinesArriveWhole) {
  QELSetDiagnosticHandler(Collect, &_received);
  for (const std::size_t length : {509u, 510u, 511u, 512u, 5000u}) {
    const std::string text(length, 'x');
    QELDiagnosticLine(2, "%s", text.c_str());
    ASSERT_FALSE(_received.lines.empty());
    EXPECT_EQ(_received.lines.back().second, text) << length;
  }
  // With the handler cleared, the same kind of long line now takes the stream path, where the
  // newline has to follow all 600 characters.
  QELSetDiagnosticHandler(nullptr, nullptr);
  const std::string text(600, 'y');
  testing::internal::CaptureStderr();
  QELDiagnosticLine(2, "%s", text.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), text + "\n");
}

// A line written from inside the handler goes to its stream, instead of
// calling the handler again without end.
TEST_F(DiagnosticsTest, ALineWrittenByTheHandlerGoesToItsStream) {
  // Captures nothing, so it converts to a plain function pointer; its state comes in through data.
  QELSetDiagnosticHandler(
      [](int, const char* line, void* data) {
        static_cast<Received*>(data)->lines.emplace_back(2, line);
        QELDiagnosticLine(2, "from the handler");
      },
      &_received);
  testing::internal::CaptureStderr();
  QELDiagnosticLine(2, "outer");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "from the handler\n");
  ASSERT_EQ(_received.lines.size(), 1u);
  EXPECT_EQ(_received.lines[0].second, "outer");
}

// Handlers set and cleared from many threads while others write: every
// line goes to exactly one place, and a handler replaced is never called
// after its replacement returned (ThreadSanitizer watches the rest).
TEST_F(DiagnosticsTest, SetFromManyThreadsWhileOthersWrite) {
  constexpr int kWriters = 4;
  constexpr int kLines = 2000;
  constexpr int kSetters = 3;
  struct Counted {
    std::atomic<int> lines{0};
    std::atomic<bool> replaced{false};
    std::atomic<int> afterReplaced{0};
  };
  static Counted counted[kSetters];
  const auto count = [](int, const char*, void* data) {
    auto* c = static_cast<Counted*>(data);
    if (c->replaced.load()) c->afterReplaced.fetch_add(1);
    c->lines.fetch_add(1);
  };
  std::atomic<bool> writing{true};
  std::vector<std::thread> setters;
  for (int s = 0; s < kSetters; ++s)
    setters.emplace_back([&, s] {
      // Keeps swapping until the writers have finished, so replacements overlap with the writing.
      while (writing.load()) {
        QELSetDiagnosticHandler(count, &counted[s]);
        std::this_thread::yield();
      }
    });
  // Capture starts before any writer, because a line written before the first handler is set goes
  // to stderr and must be counted too.
  testing::internal::CaptureStderr();
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([] {
      for (int i = 0; i < kLines; ++i) QELDiagnosticLine(2, "line %d", i);
    });
  for (std::thread& t : writers) t.join();
  writing.store(false);
  // The setters have to be joined before the handler is cleared, or one could install its own
  // again afterwards.
  for (std::thread& t : setters) t.join();
  QELSetDiagnosticHandler(nullptr, nullptr);
  const std::string onStream = testing::internal::GetCapturedStderr();
  int handled = 0;
  for (Counted& c : counted) {
    c.replaced.store(true);  // no handler is set any more
    handled += c.lines.load();
  }
  for (Counted& c : counted) EXPECT_EQ(c.afterReplaced.load(), 0);
  int streamLines = 0;
  // Each written line holds a single newline, so counting them counts the lines.
  for (char ch : onStream) streamLines += ch == '\n';
  // 4 writers of 2000 lines make 8000: a lost line lowers the sum, and one delivered to both
  // places raises it.
  EXPECT_EQ(handled + streamLines, kWriters * kLines);
}

}  // namespace
