// What the thread queue's tests and its stress tests share: messages put
// by rank, a queue that writes down what it hands over, the state of its
// descriptor, and the fixture that resets the message counts.
#pragma once

#include <poll.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "CountingMessage.h"
#include "QELThrMessageQueue.h"

namespace queuetest {

using testcommon::CountingMessage;

// The rank of a message that the queue handed over.
inline int RankOf(QELThrMessage* message) {
  return static_cast<CountingMessage*>(message)->Id();
}

// Puts a new message of each rank, keeping no reference of its own.
inline void PutRanks(QELThrMessageQueue& queue, int from, int to, int producer = 0) {
  for (int rank = from; rank <= to; ++rank) {
    auto* message = new CountingMessage(rank, producer);
    ASSERT_EQ(queue.PutMsg(message), 0);
    message->Release();
  }
}

// Whether the queue's wake-up descriptor is readable now.
inline bool PortReadable(QELThrMessageQueue& queue) {
  pollfd entry{queue.GetPort(), POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// A queue whose handlers write down the ranks they receive, in order, and
// whose single-message handler can be told what to answer.
class RecordingQueue : public QELThrMessageQueue {
 public:
  using QELThrMessageQueue::QELThrMessageQueue;

  QELMsgQLoopControl MessageHandler(QELThrMessage_var message) override {
    ranks.push_back(RankOf(message));
    return onMessage ? onMessage(*static_cast<CountingMessage*>(message.GetPointer()))
                     : QELMsgQContinue;
  }

  // Takes over the array: one reference per message, then the terminator.
  QELMsgQLoopControl MultipleMessagesHandler(QELThrMessage** messages) override {
    std::vector<int> batch;
    for (QELThrMessage** m = messages; *m != nullptr; ++m) {
      batch.push_back(RankOf(*m));
      ranks.push_back(RankOf(*m));
      (*m)->Release();
    }
    std::free(messages);
    batches.push_back(batch);
    return QELMsgQContinue;
  }

  std::vector<int> ranks;
  std::vector<std::vector<int>> batches;
  std::function<QELMsgQLoopControl(CountingMessage&)> onMessage;
};

inline std::vector<int> Range(int from, int to) {
  std::vector<int> ranks;
  for (int rank = from; rank <= to; ++rank) ranks.push_back(rank);
  return ranks;
}

// Names each case of a table of schedule policies after its policy.
inline std::string PolicyName(const ::testing::TestParamInfo<QELMsgQSchedulePolicy>& tested) {
  return tested.param == QELMsgQOneByOne ? "OneByOne" : "Batch";
}

class HostThrMessageQueueTest : public ::testing::Test {
 protected:
  HostThrMessageQueueTest() { CountingMessage::ResetCounts(); }
};

}  // namespace queuetest
