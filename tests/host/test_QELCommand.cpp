/*
 * Checks commands, the notifications they send each other, and the cleaner that destroys commands
 * later. A notification starts with one reference, and sending it gives that reference up, so a
 * sender that needs it afterwards must add one first. Commands handed to the cleaner stay pending
 * until EndTransaction, which returns how many it destroyed. The recording classes count
 * destructions in static counters that the tests read.
 */
#include "QELCommand.h"

#include <gtest/gtest.h>

#include "QELCommandTestSupport.h"

namespace {

using commandtest::CountedNotification;
using commandtest::HostCommandTest;
using commandtest::RecordingCommand;

TEST_F(HostCommandTest, KnowsItsParentAndName) {
  RecordingCommand* parent = Make("host-parent");
  RecordingCommand* child = Make("host-child", parent);
  EXPECT_EQ(parent->GetFather(), nullptr);
  EXPECT_EQ(child->GetFather(), parent);
  EXPECT_STREQ(child->GetName(), "host-child");

  QELCommand* copy = new QELCommand(*child);
  _commands.push_back(copy);
  // The copy is a sibling of the original: it takes over the parent and does not become the
  // original's child.
  EXPECT_EQ(copy->GetFather(), parent);
  EXPECT_STREQ(copy->GetName(), "host-child");
}

TEST_F(HostCommandTest, SendNotificationDeliversThenReleases) {
  RecordingCommand* from = Make("host-from");
  RecordingCommand* to = Make("host-to");
  auto* notification = new CountedNotification(17);
  from->SendNotification(to, notification);
  EXPECT_EQ(to->received, 1);
  EXPECT_EQ(to->lastFrom, from);
  EXPECT_EQ(to->lastValue, 17);
  EXPECT_EQ(to->lastCount, 1) << "delivered after the sender's reference was dropped";
  EXPECT_EQ(CountedNotification::destroyed, 1) << "not released after delivery";
}

TEST_F(HostCommandTest, SendNotificationDropsOneReference) {
  RecordingCommand* from = Make("host-from");
  RecordingCommand* to = Make("host-to");
  QELNotification* plain = new QELNotification(5);
  auto* counted = new CountedNotification(6);
  // The count goes from 1 to 2 here, back to 1 in the send, and to 0 with the Release below, which
  // destroys the object.
  counted->AddRef();  // the caller keeps one
  from->SendNotification(to, counted);
  EXPECT_EQ(CountedNotification::destroyed, 0);
  EXPECT_EQ(counted->Release(), 0);
  EXPECT_EQ(CountedNotification::destroyed, 1);
  from->SendNotification(to, plain);  // destroyed by the send; checked by the leak checker
  EXPECT_EQ(to->received, 2);
}

TEST_F(HostCommandTest, SendToNobodyStillReleases) {
  RecordingCommand* from = Make("host-from");
  // With no receiver the reference is still used up, so the caller must not release it again.
  from->SendNotification(nullptr, new CountedNotification(1));
  EXPECT_EQ(CountedNotification::destroyed, 1);
  EXPECT_EQ(from->received, 0);
}

TEST_F(HostCommandTest, DefaultHooksDoNothing) {
  QELString name("host-plain");
  QELCommand* plain = new QELCommand(nullptr, &name);
  _commands.push_back(plain);
  QELMarshal marshal;
  EXPECT_EQ(plain->SaveState(nullptr, marshal), 0);
  EXPECT_EQ(plain->RestoreState(nullptr, marshal), 0);
  auto* notification = new CountedNotification(2);
  plain->AnalyseNotification(nullptr, notification);
  // The handler doesn't own what it is given; calling it directly, without SendNotification,
  // leaves the release to the caller.
  EXPECT_EQ(CountedNotification::destroyed, 0) << "the default handler released the notification";
  notification->Release();
}

TEST_F(HostCommandTest, CleanerDestroysWhatWasHandedOver) {
  // A baseline, because earlier code may have left commands pending; EndTransaction destroys and
  // counts those too, hence pending + 3 below.
  const int pending = QELCleaner::PendingCount();
  QELCleaner::DeleteOnTransactionEnd(nullptr);
  EXPECT_EQ(QELCleaner::PendingCount(), pending);
  QELCleaner::DeleteOnTransactionEnd(new RecordingCommand("host-a"));
  QELCleaner::DeleteOnTransactionEnd(new RecordingCommand("host-b"));
  (new RecordingCommand("host-c"))->RequestDelayedDestruction();
  EXPECT_EQ(QELCleaner::PendingCount(), pending + 3);
  EXPECT_EQ(RecordingCommand::destroyed, 0);
  EXPECT_EQ(QELCleaner::EndTransaction(), pending + 3);
  EXPECT_EQ(RecordingCommand::destroyed, 3);
  EXPECT_EQ(QELCleaner::PendingCount(), 0);
  EXPECT_EQ(QELCleaner::EndTransaction(), 0);
}

TEST_F(HostCommandTest, CleanerDestroysWhatDestructorsHandOver) {
  // A chain: each destructor hands the next command over.
  auto* last = new RecordingCommand("host-last");
  // Built from the end, as each constructor takes the command that its destructor will hand over.
  auto* middle = new RecordingCommand("host-middle", nullptr, last);
  auto* first = new RecordingCommand("host-first", nullptr, middle);
  QELCleaner::DeleteOnTransactionEnd(first);
  // Only first is handed over at the start. Destroying it queues middle, and that queues last, so
  // EndTransaction must go on until nothing is left: 1 + 1 + 1 = 3.
  EXPECT_EQ(QELCleaner::EndTransaction(), 3);
  EXPECT_EQ(RecordingCommand::destroyed, 3);
  EXPECT_EQ(QELCleaner::PendingCount(), 0);
}

TEST_F(HostCommandTest, SelectorIsOneCommand) {
  QELCommandSelector* selector = QELCommandSelector::GetCommandSelectorInstance();
  ASSERT_NE(selector, nullptr);
  EXPECT_EQ(QELCommandSelector::GetCommandSelectorInstance(), selector);
  EXPECT_NE(selector->IsAKindOf("QELCommand"), 0);
  EXPECT_EQ(selector->GetFather(), nullptr);
}

TEST_F(HostCommandTest, NotificationCountsReferences) {
  auto* notification = new CountedNotification(9);
  EXPECT_EQ(notification->Value(), 9);
  notification->AddRef();
  EXPECT_EQ(notification->Release(), 1);
  EXPECT_EQ(CountedNotification::destroyed, 0);
  EXPECT_EQ(notification->Release(), 0);
  EXPECT_EQ(CountedNotification::destroyed, 1);
}

}  // namespace
