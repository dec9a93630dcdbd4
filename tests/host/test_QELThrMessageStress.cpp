/*
 * Races threads over message reference counts and over the registered message factories, with
 * CountingMessage's static counters as evidence. One test shares a message between threads through
 * handles and checks its destruction after joining them; the other rebuilds messages by class name
 * while another thread changes the factories of other names. Both need CountingMessage::destroyed
 * to be 0 at their start.
 */
#include "QELThrMessage.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CountingMessage.h"
#include "QELThrMessageTestSupport.h"

namespace {

using messagetest::HostThrMessageTest;
using testcommon::CountingMessage;

class HostThrMessageStressTest : public HostThrMessageTest {};

// Handles copied across threads: the one that drops the last reference
// destroys the message and sees what another thread wrote before it let go.
TEST_F(HostThrMessageStressTest, LastReleaseOnAnyThreadSeesEarlierWrites) {
  constexpr int kRounds = 200;
  constexpr int kThreads = 4;
  // Counting from 1 makes the round also the number of messages destroyed so far: after round 3,
  // three.
  for (int round = 1; round <= kRounds; ++round) {
    auto* message = new CountingMessage;
    QELThrMessage_var origin(message);
    std::vector<std::thread> holders;
    for (int t = 0; t < kThreads; ++t) {
      holders.emplace_back([held = QELThrMessage_var(origin), t, round]() mutable {
        // Only one holder writes, so no two writes to the payload compete.
        if (t == 0) static_cast<CountingMessage*>(held.GetPointer())->payload = round;
        QELThrMessage_var copy(held);
        held = QELThrMessage_var();
      });
    }
    // Dropped before the joins, so that the last reference may go on this thread or on a holder;
    // after them it would always go here.
    origin = QELThrMessage_var();
    for (std::thread& holder : holders) holder.join();
    ASSERT_EQ(CountingMessage::destroyed, round);
    ASSERT_EQ(CountingMessage::lastPayloadSeen, round);
  }
}

// Factories registered and withdrawn on one thread while others rebuild
// messages of another class.
TEST_F(HostThrMessageStressTest, RegistrationWhileRebuilding) {
  QELThrMessage_RegisterFactory(
      "HostStable", [](const char*, const char*, std::int32_t, unsigned short) -> QELThrMessage* {
        return new CountingMessage;
      });
  std::atomic<bool> stop{false};
  std::thread flipper([&stop] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      QELThrMessage_RegisterFactory(("HostFlip" + std::to_string(i % 7)).c_str(),
                                    [](const char*, const char*, std::int32_t,
                                       unsigned short) -> QELThrMessage* { return nullptr; });
      // Seven names in turn, so each is registered and withdrawn again and again.
      QELThrMessage_RegisterFactory(("HostFlip" + std::to_string(i % 7)).c_str(), nullptr);
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> wrongKind{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&wrongKind] {
      for (int i = 0; i < 1000; ++i) {
        QELThrMessage* m = QELThrMessage_GetExternalMessageFromBuffer("HostStable", "", "", 0, 0);
        if (m == nullptr || std::strcmp(m->GetClassName(), "CountingMessage") != 0)
          wrongKind.fetch_add(1);
        if (m) m->Release();
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  // Set only once the readers are done; the flipper may have ended by itself after 2000 passes.
  stop = true;
  flipper.join();
  EXPECT_EQ(wrongKind, 0);
  // 3 readers times 1000 messages, each released by its reader.
  EXPECT_EQ(CountingMessage::destroyed, 3000);
  QELThrMessage_RegisterFactory("HostStable", nullptr);
}

}  // namespace
