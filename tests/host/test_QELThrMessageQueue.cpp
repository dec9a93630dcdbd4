/*
 * Exercises a queue of reference-counted messages on one thread: puts, takes, handing over to a
 * handler, lookup by name, draining by the application's loop, and failed allocations. Messages
 * carry ranks, so the ranks that come back show the queue's order. RecordingQueue keeps what it
 * was handed in `ranks` and `batches`, while reference counts and the shared
 * CountingMessage::destroyed show who still holds a message. That count is compared with absolute
 * numbers, so it has to be zero when a test starts. The allocation switch is shared too, and has
 * to be off again after use.
 */
#include "QELThrMessageQueue.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CountingMessage.h"
#include "QELApplication.h"
#include "QELBaseUnknown.h"
#include "QELThrMessageQueueTestSupport.h"

namespace {

using queuetest::HostThrMessageQueueTest;
using queuetest::PolicyName;
using queuetest::PortReadable;
using queuetest::PutRanks;
using queuetest::Range;
using queuetest::RankOf;
using queuetest::RecordingQueue;
using testcommon::CountingMessage;

TEST_F(HostThrMessageQueueTest, PutMsgTakesItsOwnReference) {
  RecordingQueue queue;
  auto* message = new CountingMessage(1);
  ASSERT_EQ(queue.PutMsg(message), 0);
  EXPECT_EQ(message->RefCount(), 2);
  EXPECT_EQ(message->Release(), 1);
  EXPECT_EQ(queue.Count(), 1);
  {
    // The caller's reference is already gone, so the one that comes out of the queue is the last.
    // `taken` holds it, and the message is destroyed when the inner block ends, not when it is
    // taken out.
    QELThrMessage_var taken = queue.GetFirstMessage();
    EXPECT_EQ(taken.GetPointer(), message);
    EXPECT_EQ(CountingMessage::destroyed, 0);
  }
  EXPECT_EQ(CountingMessage::destroyed, 1);
  EXPECT_EQ(queue.Count(), 0);
}

// A message may wait in several queues, and several times in one, at once:
// each place hands it back in its own order, with its own reference.
TEST_F(HostThrMessageQueueTest, OneMessageWaitsInSeveralPlacesAtOnce) {
  RecordingQueue first;
  RecordingQueue second;
  auto* shared = new CountingMessage(7);
  PutRanks(first, 1, 1);
  ASSERT_EQ(first.PutMsg(shared), 0);
  ASSERT_EQ(second.PutMsg(shared), 0);
  PutRanks(first, 2, 2);
  ASSERT_EQ(first.PutMsg(shared), 0);
  // One reference belongs to the test, two to the places in `first` and one to the place in
  // `second`: 1 + 2 + 1 = 4. Handing over all of `first` below drops two of them.
  EXPECT_EQ(shared->RefCount(), 4);

  EXPECT_EQ(first.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), 4);
  EXPECT_EQ(first.ranks, (std::vector<int>{1, 7, 2, 7}));
  EXPECT_EQ(shared->RefCount(), 2);
  // Taken out everywhere, it can be put again.
  EXPECT_EQ(RankOf(second.GetFirstMessage()), 7);
  // The take above dropped the reference of `second`, which left only the test's own. This put
  // raises the count to 2 again, so the Release below gives 1 and the queue alone keeps the
  // message.
  ASSERT_EQ(second.PutMsg(shared), 0);
  EXPECT_EQ(second.Count(), 1);
  EXPECT_EQ(shared->Release(), 1);
  // Only ranks 1 and 2 are gone so far. The shared message is the third, destroyed once the last
  // take lets go of it.
  EXPECT_EQ(CountingMessage::destroyed, 2);
  EXPECT_EQ(RankOf(second.GetLastMessage()), 7);
  EXPECT_EQ(CountingMessage::destroyed, 3);
}

// The second place of a message in one queue is a slot of its own: taken
// newest first, each slot still gives back its message.
TEST_F(HostThrMessageQueueTest, SecondPlacesComeOutNewestFirstWithTheirMessage) {
  RecordingQueue queue;
  auto* shared = new CountingMessage(7);
  PutRanks(queue, 1, 1);
  ASSERT_EQ(queue.PutMsg(shared), 0);
  PutRanks(queue, 2, 2);
  ASSERT_EQ(queue.PutMsg(shared), 0);
  PutRanks(queue, 3, 3);
  std::vector<int> newestFirst;
  while (queue.Count() > 0) newestFirst.push_back(RankOf(queue.GetLastMessage()));
  // The puts were 1, 7, 2, 7, 3, so this is their exact reverse. The test's own reference outlives
  // both places of the shared message, which is why the Release below reaches 0.
  EXPECT_EQ(newestFirst, (std::vector<int>{3, 7, 2, 7, 1}));
  EXPECT_EQ(shared->Release(), 0);
  EXPECT_EQ(CountingMessage::destroyed, 4);
}

TEST_F(HostThrMessageQueueTest, NullIsRefused) {
  RecordingQueue queue;
  EXPECT_EQ(queue.PutMsg(nullptr), -1);
  EXPECT_EQ(queue.Count(), 0);
  // A refused put must not signal the descriptor either, or a loop that watches it would wake up
  // for an empty queue.
  EXPECT_FALSE(PortReadable(queue));
}

TEST_F(HostThrMessageQueueTest, FirstAndLastTakeOldestAndNewest) {
  RecordingQueue queue;
  PutRanks(queue, 1, 4);
  EXPECT_EQ(RankOf(queue.GetLastMessage()), 4);
  EXPECT_EQ(RankOf(queue.GetFirstMessage()), 1);
  EXPECT_EQ(RankOf(queue.GetFirstMessage()), 2);
  // Ranks 2 and 3 were left after one take from each end, and the oldest has just gone, so the
  // newest is now also the only one. From here on both ends give a null pointer.
  EXPECT_EQ(RankOf(queue.GetLastMessage()), 3);
  EXPECT_EQ(queue.GetFirstMessage().GetPointer(), nullptr);
  EXPECT_EQ(queue.GetLastMessage().GetPointer(), nullptr);
  EXPECT_EQ(CountingMessage::destroyed, 4);
}

TEST_F(HostThrMessageQueueTest, GetMessagesHandsOverANullTerminatedArray) {
  RecordingQueue queue;
  PutRanks(queue, 1, 5);
  int count = -1;
  // The caller becomes the owner of the array and of one reference to each message in it. It has
  // to release each message and then give the array back with std::free, in that order, since the
  // pointers are read from the array.
  QELThrMessage** messages = queue.GetMessages(&count);
  ASSERT_NE(messages, nullptr);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(queue.Count(), 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_NE(messages[i], nullptr);
    EXPECT_EQ(RankOf(messages[i]), i + 1);
    EXPECT_EQ(messages[i]->RefCount(), 1) << "the array holds the only reference";
  }
  // The array has one slot more than `count`, so it can be walked either by the count or up to the
  // null.
  EXPECT_EQ(messages[5], nullptr);
  for (int i = 0; i < 5; ++i) messages[i]->Release();
  std::free(messages);
  EXPECT_EQ(CountingMessage::destroyed, 5);
  // With nothing waiting there is no array at all, not one that holds just the null, so a caller
  // has to test the pointer before it walks.
  EXPECT_EQ(queue.GetMessages(&count), nullptr);
}

TEST_F(HostThrMessageQueueTest, WaitGivesTheNumberWaiting) {
  RecordingQueue queue;
  EXPECT_EQ(queue.Wait(0), 0);
  EXPECT_EQ(queue.Wait(10), 0);
  PutRanks(queue, 1, 3);
  EXPECT_EQ(queue.Wait(0), 3);
  // The timeout of -1 is tried only now that three messages wait, because no other thread is there
  // to put one.
  EXPECT_EQ(queue.Wait(-1), 3);
  EXPECT_EQ(queue.Count(), 3) << "Wait took messages out";
}

// The wake-up descriptor, for each way of taking messages out: readable
// while any wait, not once the last is out.
struct DrainCase {
  const char* name;
  QELMsgQSchedulePolicy policy;
  // Takes some but not all of three messages out; null when the way takes all.
  void (*takeSome)(RecordingQueue&);
  // Has to leave the queue empty whatever the number waiting, because the test expects a count of
  // zero and an unreadable descriptor right after it.
  void (*takeAll)(RecordingQueue&);
};

// PrintToStringParamName builds the test's name through this function, so each `name` has to be
// unique and made of letters and digits.
void PrintTo(const DrainCase& c, std::ostream* out) {
  *out << c.name;
}

void TakeFirst(RecordingQueue& queue) {
  // The returned holder is a temporary, so the message's reference is dropped at the end of this
  // statement.
  queue.GetFirstMessage();
}
void TakeAllFirst(RecordingQueue& queue) {
  // A queue that is empty gives a null pointer, which ends the loop. Each message taken is
  // released as its temporary holder goes, so the body has nothing to do.
  while (queue.GetFirstMessage().GetPointer() != nullptr) {
  }
}
void TakeLast(RecordingQueue& queue) {
  queue.GetLastMessage();
}
void TakeAllLast(RecordingQueue& queue) {
  while (queue.GetLastMessage().GetPointer() != nullptr) {
  }
}
void TakeArray(RecordingQueue& queue) {
  int count = 0;
  QELThrMessage** messages = queue.GetMessages(&count);
  // The test of `m` covers an empty queue, where GetMessages gives null; std::free accepts null as
  // well.
  for (QELThrMessage** m = messages; m && *m; ++m) (*m)->Release();
  std::free(messages);
}
void HandOne(RecordingQueue& queue) {
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 1, QELMsgQStopWhenEmpty), 1);
}
void HandAll(RecordingQueue& queue) {
  // A bound of 0 means no bound on the number of messages, so one call hands over everything that
  // waits when it starts.
  queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty);
}

class HostQueuePortTest : public HostThrMessageQueueTest,
                          public ::testing::WithParamInterface<DrainCase> {};

// The array and the batch take everything in one go, so they have no `takeSome`, and the test
// leaves out the check in the middle for them.
INSTANTIATE_TEST_SUITE_P(
    Drains, HostQueuePortTest,
    ::testing::Values(DrainCase{"GetFirstMessage", QELMsgQOneByOne, &TakeFirst, &TakeAllFirst},
                      DrainCase{"GetLastMessage", QELMsgQOneByOne, &TakeLast, &TakeAllLast},
                      DrainCase{"GetMessages", QELMsgQOneByOne, nullptr, &TakeArray},
                      DrainCase{"HandOneByOne", QELMsgQOneByOne, &HandOne, &HandAll},
                      DrainCase{"HandBatch", QELMsgQBatch, nullptr, &HandAll}),
    ::testing::PrintToStringParamName());

TEST_P(HostQueuePortTest, PortIsReadableExactlyWhileMessagesWait) {
  const DrainCase& drain = GetParam();
  RecordingQueue queue;
  ASSERT_EQ(queue.SetPolicy(drain.policy), 0);
  ASSERT_GE(queue.GetPort(), 0);
  EXPECT_FALSE(PortReadable(queue));
  // The second round shows that the descriptor becomes readable again after it was emptied once. A
  // signal that was cleared wrongly, or not raised again, would pass the first round.
  for (int round = 0; round < 2; ++round) {
    PutRanks(queue, 1, 3);
    EXPECT_TRUE(PortReadable(queue)) << "round " << round;
    if (drain.takeSome) {
      drain.takeSome(queue);
      ASSERT_GT(queue.Count(), 0);
      EXPECT_TRUE(PortReadable(queue)) << "messages still wait, round " << round;
    }
    drain.takeAll(queue);
    EXPECT_EQ(queue.Count(), 0);
    EXPECT_FALSE(PortReadable(queue)) << "round " << round;
  }
  // Two rounds of three messages, each destroyed once however it was taken out.
  EXPECT_EQ(CountingMessage::destroyed, 6);
}

TEST_F(HostThrMessageQueueTest, HandsOverInOrderOneByOne) {
  RecordingQueue queue;
  EXPECT_EQ(queue.GetPolicy(), QELMsgQOneByOne);
  PutRanks(queue, 1, 5);
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), 5);
  EXPECT_EQ(queue.ranks, Range(1, 5));
  // One message at a time goes to `ranks` and a batch to `batches`, so an empty `batches` shows
  // which of the two handlers was called.
  EXPECT_TRUE(queue.batches.empty());
  EXPECT_EQ(CountingMessage::destroyed, 5);
}

TEST_F(HostThrMessageQueueTest, BatchPolicyHandsOneArray) {
  RecordingQueue queue;
  ASSERT_EQ(queue.SetPolicy(QELMsgQBatch), 0);
  EXPECT_EQ(queue.GetPolicy(), QELMsgQBatch);
  PutRanks(queue, 1, 5);
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), 5);
  // Five messages in one call make a single batch of five, in the order of the puts, and the call
  // still returns the number of messages, not of batches.
  ASSERT_EQ(queue.batches.size(), 1u);
  EXPECT_EQ(queue.batches[0], Range(1, 5));
  EXPECT_EQ(queue.Count(), 0);
  EXPECT_EQ(CountingMessage::destroyed, 5);
}

TEST_F(HostThrMessageQueueTest, NothingWaitingHandsNothingOver) {
  RecordingQueue queue;
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), 0);
  // Nothing is put during the 20 of the timeout, so this call ends by the timeout and gives 0,
  // like the one that stops at an empty queue.
  EXPECT_EQ(queue.WaitFromThrMessageQ(20, 0, QELMsgQStopOnTimeout), 0);
  ASSERT_EQ(queue.SetPolicy(QELMsgQBatch), 0);
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), 0);
  EXPECT_TRUE(queue.ranks.empty());
  EXPECT_TRUE(queue.batches.empty()) << "an empty batch was handed over";
}

// The default handlers, for each policy, drop what they are given.
class HostDefaultHandlerTest : public HostThrMessageQueueTest,
                               public ::testing::WithParamInterface<QELMsgQSchedulePolicy> {};

INSTANTIATE_TEST_SUITE_P(Policies, HostDefaultHandlerTest,
                         ::testing::Values(QELMsgQOneByOne, QELMsgQBatch), PolicyName);

TEST_P(HostDefaultHandlerTest, DropTheMessages) {
  QELThrMessageQueue queue;
  ASSERT_EQ(queue.SetPolicy(GetParam()), 0);
  // A queue for which no handler was set is its own handler, so the calls below reach the default
  // handlers of QELThrMessageQueue itself.
  EXPECT_EQ(queue.GetHandler(), &queue);
  for (int rank = 1; rank <= 3; ++rank) {
    auto* message = new CountingMessage(rank);
    ASSERT_EQ(queue.PutMsg(message), 0);
    // Leaves the queue with the only reference, so that a message the default handler did not let
    // go of would be missing from the count of destroyed ones.
    message->Release();
  }
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), 3);
  EXPECT_EQ(queue.Count(), 0);
  EXPECT_EQ(CountingMessage::destroyed, 3);
}

// A handler that says stop ends the call; what it did not get stays queued.
class HostStopTest : public HostThrMessageQueueTest,
                     public ::testing::WithParamInterface<QELMsgQStopPolicy> {};

INSTANTIATE_TEST_SUITE_P(StopPolicies, HostStopTest,
                         ::testing::Values(QELMsgQStopOnTimeout, QELMsgQStopWhenEmpty),
                         [](const ::testing::TestParamInfo<QELMsgQStopPolicy>& tested) {
                           return tested.param == QELMsgQStopOnTimeout ? "StopOnTimeout"
                                                                       : "StopWhenEmpty";
                         });

TEST_P(HostStopTest, HandlerStopLeavesTheRestQueuedInOrder) {
  RecordingQueue queue;
  queue.onMessage = [](CountingMessage& m) { return m.Id() == 2 ? QELMsgQStop : QELMsgQContinue; };
  PutRanks(queue, 1, 5);
  // The message that brings the stop counts as handed over: ranks 1 and 2 are gone and destroyed,
  // and 3, 4 and 5 stay. The call has to end although messages still wait, whichever stop policy
  // is given.
  EXPECT_EQ(queue.WaitFromThrMessageQ(-1, 0, GetParam()), 2);
  EXPECT_EQ(queue.ranks, Range(1, 2));
  EXPECT_EQ(queue.Count(), 3);
  EXPECT_TRUE(PortReadable(queue));
  EXPECT_EQ(CountingMessage::destroyed, 2);

  queue.onMessage = nullptr;
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), 3);
  // `ranks` was not cleared between the calls, so 1 and 2 from the first and 3 to 5 from the
  // second join into one unbroken run.
  EXPECT_EQ(queue.ranks, Range(1, 5));
  EXPECT_FALSE(PortReadable(queue));
}

TEST_F(HostThrMessageQueueTest, MaxMessagesBoundsOneCall) {
  RecordingQueue queue;
  PutRanks(queue, 1, 5);
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 2, QELMsgQStopWhenEmpty), 2);
  EXPECT_EQ(queue.Count(), 3);
  EXPECT_EQ(queue.WaitFromThrMessageQ(-1, 2, QELMsgQStopOnTimeout), 2);
  // Five messages with a bound of 2 come out as 2, 2 and 1: the bound is a maximum, and the last
  // call stops short because the queue is empty.
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 2, QELMsgQStopWhenEmpty), 1);
  EXPECT_EQ(queue.ranks, Range(1, 5));
}

TEST_F(HostThrMessageQueueTest, StopWhenEmptyLeavesMessagesPutDuringTheCall) {
  RecordingQueue queue;
  int next = 100;
  // Each message handed over puts another one, ranks 100, 101 and 102. The call has to stop after
  // the three that waited when it began; going on until the queue was empty, it would never end.
  queue.onMessage = [&](CountingMessage&) {
    PutRanks(queue, next, next);
    ++next;
    return QELMsgQContinue;
  };
  PutRanks(queue, 1, 3);
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), 3);
  EXPECT_EQ(queue.ranks, Range(1, 3));
  EXPECT_EQ(queue.Count(), 3);
  EXPECT_TRUE(PortReadable(queue));
}

// Counters after each step of a script: puts, takes, depth, highest depth.
TEST_F(HostThrMessageQueueTest, CountersFollowPutsTakesAndTheHighestDepth) {
  RecordingQueue queue;
  QELThrMsgQCounters c{};
  EXPECT_EQ(queue.GetCounters(nullptr), -1);
  struct Step {
    std::function<void()> action;
    QELThrMsgQCounters expected;
  };
  // Each row builds on the ones before it, so a row can't be moved or removed alone. In every row
  // the depth is puts minus takes. Five puts onto a depth of 1 give 6, the new highest, and later
  // takes don't lower that: after two are handed over and the last four taken as an array, it is
  // still 6.
  const Step steps[] = {
      {[] {}, {0, 0, 0, 0}},
      {[&] { PutRanks(queue, 1, 3); }, {3, 0, 3, 3}},
      {[&] { queue.GetFirstMessage(); }, {3, 1, 2, 3}},
      {[&] { queue.GetLastMessage(); }, {3, 2, 1, 3}},
      {[&] { PutRanks(queue, 4, 8); }, {8, 2, 6, 6}},
      {[&] { queue.WaitFromThrMessageQ(0, 2, QELMsgQStopWhenEmpty); }, {8, 4, 4, 6}},
      {[&] {
         int count = 0;
         QELThrMessage** all = queue.GetMessages(&count);
         // No test for null is needed here, because four messages wait when this step runs.
         for (QELThrMessage** m = all; *m != nullptr; ++m) (*m)->Release();
         std::free(all);
       },
       {8, 8, 0, 6}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].action();
    ASSERT_EQ(queue.GetCounters(&c), 0);
    EXPECT_EQ(c.puts, steps[i].expected.puts) << "step " << i;
    EXPECT_EQ(c.takes, steps[i].expected.takes) << "step " << i;
    EXPECT_EQ(c.depth, steps[i].expected.depth) << "step " << i;
    EXPECT_EQ(c.highestDepth, steps[i].expected.highestDepth) << "step " << i;
  }
}

TEST_F(HostThrMessageQueueTest, DestructorReleasesWaitingMessages) {
  auto* kept = new CountingMessage(0);
  {
    RecordingQueue queue;
    PutRanks(queue, 1, 3);
    ASSERT_EQ(queue.PutMsg(kept), 0);
    // One reference is the test's and one the queue's. The queue's destructor must drop just its
    // own, which leaves `kept` alive with a count of 1 after the block.
    EXPECT_EQ(kept->RefCount(), 2);
  }
  EXPECT_EQ(CountingMessage::destroyed, 3);
  EXPECT_EQ(kept->RefCount(), 1);
  kept->Release();
  EXPECT_EQ(CountingMessage::destroyed, 4);
}

TEST_F(HostThrMessageQueueTest, ConnectFindsANamedQueueThatAccepts) {
  const std::string name = "host-test.connect";
  QELThrMessageQueue client;
  // Lookup goes by name, so a queue without one can't be offered to others and the call is
  // refused.
  EXPECT_EQ(client.AcceptExternConnections(1), -1) << "a queue without a name";
  {
    RecordingQueue server(name.c_str());
    EXPECT_STREQ(server.GetName(), name.c_str());
    const std::string lookup = name;  // another copy of the text
    // The server is found without a call to AcceptExternConnections: a named queue accepts from
    // the moment it is made.
    EXPECT_EQ(client.Connect(lookup.c_str()), &server);
    EXPECT_EQ(QELThrMessageQueue::Find(lookup.c_str()), &server);
    EXPECT_EQ(client.Connect("host-test.unknown"), nullptr);
    EXPECT_EQ(QELThrMessageQueue::Find("host-test.unknown"), nullptr);

    // Refusing connections hides the queue from both Connect and Find, though it keeps its name.
    // Accepting again lists it anew under the same name.
    EXPECT_EQ(server.AcceptExternConnections(0), 0);
    EXPECT_EQ(client.Connect(lookup.c_str()), nullptr);
    EXPECT_EQ(QELThrMessageQueue::Find(lookup.c_str()), nullptr);
    EXPECT_EQ(server.AcceptExternConnections(1), 0);
    QELThrMessageQueue* found = client.Connect(lookup.c_str());
    ASSERT_EQ(found, &server);

    // What goes through the connection reaches the named queue.
    PutRanks(*found, 7, 7);
    EXPECT_EQ(server.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), 1);
    EXPECT_EQ(server.ranks, Range(7, 7));
  }
  // The server's block has ended. An entry left in the list would now give out a pointer to a
  // destroyed queue.
  EXPECT_EQ(client.Connect(name.c_str()), nullptr) << "a destroyed queue is still listed";
  EXPECT_EQ(QELThrMessageQueue::Find(name.c_str()), nullptr);
}

// ---------------------------------------------------------------------------
// Long runs of puts and takes: far more messages than any one segment of
// the queue holds, so that every way of taking out crosses from segment to
// segment.

// Puts many messages at once; takes few or many, oldest or newest first.
struct ScriptCase {
  const char* name;
  QELMsgQSchedulePolicy policy;
  // Of every 8 steps, how many put, take the oldest, take the newest, take
  // an array; the rest hand messages over.
  int puts, firsts, lasts, arrays;
};

void PrintTo(const ScriptCase& c, std::ostream* out) {
  *out << c.name;
}

class HostQueueScriptTest : public HostThrMessageQueueTest,
                            public ::testing::WithParamInterface<ScriptCase> {};

// What is left of the 8 goes to handing over: one step for OldestFirst, NewestAndOldest and
// Arrays, three for the two Handed cases, and none for NewestFirst, whose 3 and 5 use up all of
// them.
INSTANTIATE_TEST_SUITE_P(
    Scripts, HostQueueScriptTest,
    ::testing::Values(ScriptCase{"OldestFirst", QELMsgQOneByOne, 3, 4, 0, 0},
                      ScriptCase{"NewestFirst", QELMsgQOneByOne, 3, 0, 5, 0},
                      ScriptCase{"NewestAndOldest", QELMsgQOneByOne, 3, 2, 2, 0},
                      ScriptCase{"Arrays", QELMsgQOneByOne, 3, 1, 2, 1},
                      ScriptCase{"HandedOneByOne", QELMsgQOneByOne, 3, 0, 2, 0},
                      ScriptCase{"HandedInBatches", QELMsgQBatch, 3, 0, 2, 0}),
    ::testing::PrintToStringParamName());

// Every way of taking out gives what a plain list of the ranks put says,
// in its order, and the count and the descriptor follow it.
TEST_P(HostQueueScriptTest, TakesFollowAPlainList) {
  const ScriptCase& script = GetParam();
  RecordingQueue queue;
  ASSERT_EQ(queue.SetPolicy(script.policy), 0);
  std::deque<int> expected;
  // The seed is fixed, and the values are reduced with % below instead of a standard distribution,
  // whose results differ between libraries. A failing step therefore comes back at the same number
  // in each run.
  std::mt19937 random(7);
  int next = 0;
  for (int step = 0; step < 400; ++step) {
    // The kinds 0 to 7 are split by running sums. For Arrays, 0 to 2 put, 3 takes the oldest, 4
    // and 5 take the newest, 6 takes an array and 7 hands messages over.
    const int kind = static_cast<int>(random() % 8);
    const int n = 1 + static_cast<int>(random() % 700);
    if (kind < script.puts) {
      PutRanks(queue, next, next + n - 1);
      // `next` only rises, so no rank comes twice and a message out of place can't pass for
      // another. It is also the number of messages put so far.
      for (int i = 0; i < n; ++i) expected.push_back(next++);
    } else if (kind < script.puts + script.firsts) {
      for (int i = 0; i < n && !expected.empty(); ++i) {
        ASSERT_EQ(RankOf(queue.GetFirstMessage()), expected.front()) << "step " << step;
        expected.pop_front();
      }
    } else if (kind < script.puts + script.firsts + script.lasts) {
      for (int i = 0; i < n && !expected.empty(); ++i) {
        ASSERT_EQ(RankOf(queue.GetLastMessage()), expected.back()) << "step " << step;
        expected.pop_back();
      }
    } else if (kind < script.puts + script.firsts + script.lasts + script.arrays) {
      int count = -1;
      QELThrMessage** messages = queue.GetMessages(&count);
      // Holds for an empty queue too: the count must then be set to 0 instead of keeping its -1.
      // The pointer is null in that case, the loop doesn't run, and std::free does nothing.
      ASSERT_EQ(count, static_cast<int>(expected.size())) << "step " << step;
      for (int i = 0; i < count; ++i) {
        EXPECT_EQ(RankOf(messages[i]), expected[static_cast<std::size_t>(i)]);
        messages[i]->Release();
      }
      std::free(messages);
      expected.clear();
    } else {
      // `ranks` grows from call to call, so it is cleared to hold just this step's messages. The
      // comparison below is made under the batch policy as well, and so needs `ranks` filled there
      // too.
      queue.ranks.clear();
      const auto handed =
          static_cast<std::size_t>(queue.WaitFromThrMessageQ(0, n, QELMsgQStopWhenEmpty));
      // n is at least 1, so it is never taken for the 0 that means no bound. With 40 waiting and n
      // at 100, for instance, 40 are handed over.
      ASSERT_EQ(handed, std::min(expected.size(), static_cast<std::size_t>(n)));
      ASSERT_EQ(queue.ranks,
                std::vector<int>(expected.begin(),
                                 expected.begin() + static_cast<std::ptrdiff_t>(handed)))
          << "step " << step;
      expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(handed));
    }
    ASSERT_EQ(queue.Count(), static_cast<int>(expected.size())) << "step " << step;
    ASSERT_EQ(PortReadable(queue), !expected.empty()) << "step " << step;
  }
  // Messages still queued at the end are alive, so those destroyed are all that were put less the
  // ones left in the plain list.
  EXPECT_EQ(CountingMessage::destroyed, next - static_cast<int>(expected.size()));
}

// A message in two queues at once, many times in each: each queue hands
// it back as often as it was put there, and every reference comes back.
TEST_F(HostThrMessageQueueTest, OneMessageFillsTwoQueuesAtOnce) {
  constexpr int kTimes = 3000;
  RecordingQueue queues[2];
  auto* shared = new CountingMessage(7);
  for (int i = 0; i < kTimes; ++i)
    for (RecordingQueue& queue : queues) ASSERT_EQ(queue.PutMsg(shared), 0);
  // Each of the 3000 turns adds a reference in both queues, on top of the test's own: 1 + 2 * 3000
  // = 6001.
  EXPECT_EQ(shared->RefCount(), 1 + 2 * kTimes);
  EXPECT_EQ(queues[0].WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), kTimes);
  EXPECT_EQ(queues[0].ranks, std::vector<int>(kTimes, 7));
  for (int i = 0; i < kTimes; ++i) EXPECT_EQ(RankOf(queues[1].GetLastMessage()), 7);
  EXPECT_EQ(shared->Release(), 0);
  EXPECT_EQ(CountingMessage::destroyed, 1);
}

// Destroyed with many messages waiting, some of them already taken out
// newest first: every reference still queued is dropped, once.
TEST_F(HostThrMessageQueueTest, DestroyedWithManyWaitingDropsEachOnce) {
  auto* kept = new CountingMessage(0);
  {
    RecordingQueue queue;
    PutRanks(queue, 1, 2000);
    ASSERT_EQ(queue.PutMsg(kept), 0);
    PutRanks(queue, 2001, 3000);
    for (int rank = 3000; rank > 2500; --rank) EXPECT_EQ(RankOf(queue.GetLastMessage()), rank);
    EXPECT_EQ(RankOf(queue.GetFirstMessage()), 1);
    // The 500 newest, 3000 down to 2501, and the single oldest. That leaves ranks 2 to 2500
    // queued, with `kept` among them between 2000 and 2001.
    EXPECT_EQ(CountingMessage::destroyed, 501);
  }
  EXPECT_EQ(CountingMessage::destroyed, 3000);
  EXPECT_EQ(kept->RefCount(), 1);
  kept->Release();
}

// The memory for more places runs out once: the put that needed it is
// refused and keeps no reference, nothing queued is lost, and the next put
// finds memory again.
TEST_F(HostThrMessageQueueTest, PutWithoutMemoryForMorePlacesIsRefusedAndLosesNothing) {
  RecordingQueue queue;
  // Armed only after the queue was made, so that the failure meets a put that needs more places
  // and not the queue's own state.
  QELBaseUnknown::FailAllocation(1);
  std::vector<int> accepted;
  int refused = 0;
  for (int rank = 0; rank < 20000; ++rank) {
    auto* message = new CountingMessage(rank);
    if (queue.PutMsg(message) == 0) {
      // The refused rank is left out here, so the later comparison expects the ranks on both sides
      // of the gap to come out next to each other.
      accepted.push_back(rank);
    } else {
      ++refused;
      EXPECT_EQ(message->RefCount(), 1) << "the refused message kept a reference";
    }
    // Drops the test's reference either way. A refused message is destroyed here; an accepted one
    // lives on through the queue's reference.
    message->Release();
  }
  QELBaseUnknown::FailAllocation(0);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(queue.Count(), static_cast<int>(accepted.size()));
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty),
            static_cast<int>(accepted.size()));
  EXPECT_EQ(queue.ranks, accepted);
  EXPECT_EQ(CountingMessage::destroyed, 20000);
  EXPECT_FALSE(PortReadable(queue));
}

// ---------------------------------------------------------------------------
// Draining from the main loop.

class HostQueueMainLoopTest : public HostThrMessageQueueTest {
 protected:
  // Built before the test's body runs and destroyed after it, so the application exists before a
  // queue asks to react and outlives queues made in the body.
  QELApplication _app{"queue-test"};
};

TEST_F(HostQueueMainLoopTest, ReactingQueueIsDrainedByTheLoop) {
  RecordingQueue queue;
  ASSERT_EQ(queue.ReactFromMainLoop(), 0);
  PutRanks(queue, 1, 3);
  _app.ProcessEvents(0);
  EXPECT_EQ(queue.ranks, Range(1, 3));
  EXPECT_EQ(queue.Count(), 0);

  EXPECT_EQ(queue.CeaseReactingFromMainLoop(), 0);
  // Put after the queue ceased reacting, so the message has to survive a turn of the loop
  // untouched.
  PutRanks(queue, 4, 4);
  _app.ProcessEvents(0);
  EXPECT_EQ(queue.Count(), 1) << "drained after it ceased reacting";
  EXPECT_EQ(queue.ranks, Range(1, 3));
}

// A queue destroyed while it reacts leaves no watch behind: a new queue whose
// descriptor takes the same number is not drained on its behalf.
TEST_F(HostQueueMainLoopTest, DestroyedReactingQueueLeavesNoWatch) {
  auto* reacting = new RecordingQueue;
  const int oldPort = reacting->GetPort();
  ASSERT_EQ(reacting->ReactFromMainLoop(), 0);
  delete reacting;
  RecordingQueue next;
  // The test proves something only if the new descriptor has the old number. With another number,
  // a watch left behind could not be mistaken for one on `next`.
  if (next.GetPort() != oldPort) GTEST_SKIP() << "the descriptor number was not reused";
  PutRanks(next, 1, 1);
  _app.ProcessEvents(0);
  // `next` never asked to react, so anything drained from it here could only come from the old
  // queue's watch.
  EXPECT_EQ(next.Count(), 1);
  EXPECT_TRUE(next.ranks.empty());
}

// ---------------------------------------------------------------------------
// A queue whose state cannot be made.

class HostUnusableQueueTest : public HostQueueMainLoopTest {
 protected:
  // Turns the switch off even when an ASSERT leaves a test early; otherwise the failure could
  // strike in a later test.
  ~HostUnusableQueueTest() override { QELBaseUnknown::FailAllocation(0); }

  // A queue made while the allocation of its state fails.
  static std::unique_ptr<RecordingQueue> MakeUnusable(const char* name = nullptr) {
    // Armed just before the queue is made and turned off right after, so the failure stays within
    // this one construction. The constructor still completes, and Usable() is what tells that the
    // state is absent.
    QELBaseUnknown::FailAllocation(1);
    auto queue = std::make_unique<RecordingQueue>(name);
    QELBaseUnknown::FailAllocation(0);
    return queue;
  }
};

class HostUnusableQueueByNameTest : public HostUnusableQueueTest,
                                    public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Names, HostUnusableQueueByNameTest,
                         ::testing::Values(nullptr, "host-test.unusable"),
                         [](const ::testing::TestParamInfo<const char*>& tested) {
                           return tested.param ? "Named" : "Unnamed";
                         });

// Regression: the state of a queue was made by a throwing allocation that
// the failure switch did not count, so that a queue made without memory
// threw instead of saying that it could not be made.
TEST_P(HostUnusableQueueByNameTest, QueueWhoseStateCannotBeMadeRefusesEverything) {
  const char* name = GetParam();
  std::unique_ptr<RecordingQueue> queue = MakeUnusable(name);
  EXPECT_FALSE(queue->Usable());

  auto* message = new CountingMessage(1);
  EXPECT_EQ(queue->PutMsg(message), -1);
  EXPECT_EQ(message->RefCount(), 1) << "the refused message kept a reference";
  message->Release();
  EXPECT_EQ(queue->Count(), 0);
  EXPECT_EQ(queue->GetFirstMessage().GetPointer(), nullptr);
  EXPECT_EQ(queue->GetLastMessage().GetPointer(), nullptr);
  // Starts at -1 so that the 0 expected below proves that the count was written, even though there
  // is no array.
  int count = -1;
  EXPECT_EQ(queue->GetMessages(&count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(queue->GetMessages(nullptr), nullptr);
  EXPECT_EQ(queue->Wait(0), 0);
  EXPECT_EQ(queue->WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), 0);
  EXPECT_EQ(queue->GetPort(), -1);
  EXPECT_EQ(queue->SetPolicy(QELMsgQBatch), -1);
  EXPECT_EQ(queue->GetPolicy(), QELMsgQOneByOne);
  EXPECT_EQ(queue->AcceptExternConnections(1), -1);
  EXPECT_EQ(queue->AcceptExternConnections(0), -1);
  EXPECT_EQ(queue->ReactFromMainLoop(), -1);
  EXPECT_EQ(queue->CeaseReactingFromMainLoop(), -1);
  EXPECT_EQ(queue->GetName(), nullptr);
  // In the unnamed case this looks up a null name, which has to give null as well.
  EXPECT_EQ(QELThrMessageQueue::Find(name), nullptr) << "listed without a state";
  _app.ProcessEvents(0);
  EXPECT_TRUE(queue->ranks.empty());
  queue.reset();
  // The one message was destroyed by the test's own Release above. Destroying the queue must not
  // release it a second time.
  EXPECT_EQ(CountingMessage::destroyed, 1);

  // The switch fired once: the next queue is made as usual, and what the
  // one above refused works here, reacting from the main loop included.
  RecordingQueue next(name);
  EXPECT_TRUE(next.Usable());
  EXPECT_GE(next.GetPort(), 0);
  if (name) {
    EXPECT_EQ(QELThrMessageQueue::Find(name), &next);
  }
  ASSERT_EQ(next.ReactFromMainLoop(), 0);
  PutRanks(next, 1, 2);
  _app.ProcessEvents(0);
  EXPECT_EQ(next.ranks, Range(1, 2));
  EXPECT_EQ(next.CeaseReactingFromMainLoop(), 0);
}

// A copy makes a state of its own, whatever the original's; copying and
// assigning between a usable and an unusable queue is safe either way.
TEST_F(HostUnusableQueueTest, CopiesOfUsableAndUnusableQueuesAreSafe) {
  std::unique_ptr<RecordingQueue> unusable = MakeUnusable();
  // Copying from a queue without a state doesn't pass the lack on: the allocation works this time,
  // so the copy can take messages.
  QELThrMessageQueue copyOfUnusable(*unusable);
  EXPECT_TRUE(copyOfUnusable.Usable());
  PutRanks(copyOfUnusable, 1, 1);
  EXPECT_EQ(copyOfUnusable.Count(), 1);

  const char* name = "host-test.copied";
  RecordingQueue usable(name);
  ASSERT_EQ(usable.SetPolicy(QELMsgQBatch), 0);
  QELBaseUnknown::FailAllocation(1);
  QELThrMessageQueue failedCopy(usable);
  QELBaseUnknown::FailAllocation(0);
  EXPECT_FALSE(failedCopy.Usable());
  // The name is kept in the state, so a copy that has none reports no name although its original
  // is named. The failed copy must not disturb the entry of the original either.
  EXPECT_EQ(failedCopy.GetName(), nullptr);
  EXPECT_EQ(QELThrMessageQueue::Find(name), &usable);

  failedCopy = usable;
  // The casts choose the assignment of QELThrMessageQueue, so that only the base part is assigned
  // and the recording members stay as they are.
  static_cast<QELThrMessageQueue&>(*unusable) = usable;
  static_cast<QELThrMessageQueue&>(usable) = failedCopy;
  copyOfUnusable = *unusable;
  // Assigning from a usable queue doesn't give a state to one that lacks it. In the other
  // direction, a source without a state leaves the target's policy and waiting message as they
  // were.
  EXPECT_FALSE(failedCopy.Usable());
  EXPECT_FALSE(unusable->Usable());
  EXPECT_EQ(usable.GetPolicy(), QELMsgQBatch);
  EXPECT_EQ(copyOfUnusable.Count(), 1);

  QELThrMessageQueue copyOfUsable(usable);
  EXPECT_TRUE(copyOfUsable.Usable());
  EXPECT_STREQ(copyOfUsable.GetName(), name);
  EXPECT_EQ(copyOfUsable.GetPolicy(), QELMsgQBatch);
  // The copy reports the same name, but the lookup goes on giving the original, so messages sent
  // by name don't end up in the copy.
  EXPECT_EQ(QELThrMessageQueue::Find(name), &usable) << "the copy took the name";
  PutRanks(usable, 2, 3);
  // After all the assignments the original still works under its batch policy: ranks 2 and 3
  // arrive as one batch.
  EXPECT_EQ(usable.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), 2);
  EXPECT_EQ(usable.batches, std::vector<std::vector<int>>{Range(2, 3)});
  unusable.reset();
}

}  // namespace
