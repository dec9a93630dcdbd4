/*
 * Checks reference-counted messages from creation to destruction, and their trip through raw
 * bytes. The first tests follow one count through AddRef, Release and the QELThrMessage_var
 * handle, reading CountingMessage::destroyed to learn when an object really goes away. The later
 * ones stream messages out and rebuild them by class name: a registered factory makes the object,
 * and an unknown name ends in a QELThrGenericMessage that keeps the bytes. The tests compare
 * destroyed with absolute numbers, so they count on it being zero when each begins. A test that
 * registers a factory takes it out again before it ends.
 */
#include "QELThrMessage.h"

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CountingMessage.h"
#include "QELThrMessageTestSupport.h"

namespace {

using messagetest::HostThrMessageTest;
using testcommon::CountingMessage;

// What the registered factory was called with.
struct FactoryCall {
  // Goes up by one for each factory call; a value that stays put shows that the factory was passed
  // over.
  int calls = 0;
  std::string loadName;
  // Holds the data by length, so zero bytes inside it survive the comparison.
  std::string bytes;
  unsigned short version = 0;
};
// RebuildCounted is a plain function with no object to write to, so it records here. The tests
// that look at it assign a fresh FactoryCall first, which keeps one test's calls out of the next.
FactoryCall g_factoryCall;

// Records its arguments and returns a new message whose single reference belongs to the caller. A
// negative size would turn into a huge std::size_t in the assign, so the rebuilding code has to
// refuse it before it gets here.
QELThrMessage* RebuildCounted(const char* loadName, const char* data, std::int32_t size,
                              unsigned short version) {
  ++g_factoryCall.calls;
  // A std::string must not be built from a null pointer, so a null name is recorded as empty.
  g_factoryCall.loadName = loadName ? loadName : "";
  g_factoryCall.bytes.assign(data, static_cast<std::size_t>(size));
  g_factoryCall.version = version;
  return new CountingMessage;
}

// A new message starts with a count of one, owned by its maker. After the Release that returns 0
// the pointer is dead, so the end is read from the static counter.
TEST_F(HostThrMessageTest, ReleaseGivesTheCountLeftAndDestroysAtZero) {
  auto* message = new CountingMessage;
  EXPECT_EQ(message->RefCount(), 1);
  message->AddRef();
  EXPECT_EQ(message->RefCount(), 2);
  EXPECT_EQ(message->Release(), 1);
  EXPECT_EQ(CountingMessage::destroyed, 0);
  EXPECT_EQ(message->Release(), 0);
  EXPECT_EQ(CountingMessage::destroyed, 1);
}

// The count goes 1 for the adopting handle, 2 for the copy, 3 for the assigned one, and stays 3
// through self-assignment and move. At the end of the block the three handles that still hold the
// message drop it to zero, and the emptied one has nothing to release.
TEST_F(HostThrMessageTest, HandleAdoptsThenCountsCopies) {
  auto* message = new CountingMessage;
  {
    QELThrMessage_var adopted(message);
    EXPECT_EQ(message->RefCount(), 1) << "construction from a pointer adopts";
    QELThrMessage_var copy(adopted);
    EXPECT_EQ(message->RefCount(), 2);
    QELThrMessage_var assigned;
    assigned = copy;
    EXPECT_EQ(message->RefCount(), 3);
    QELThrMessage_var& same = assigned;
    assigned = same;
    EXPECT_EQ(message->RefCount(), 3) << "self-assignment";
    QELThrMessage_var moved(std::move(copy));
    // A moved-from handle must be null, or its destructor would release a reference that now
    // belongs to the other handle.
    EXPECT_EQ(copy.GetPointer(), nullptr);
    EXPECT_EQ(message->RefCount(), 3);
    EXPECT_EQ(moved.GetPointer(), message);
    EXPECT_EQ(moved->GetClassName(), std::string("CountingMessage"));
    QELThrMessage* raw = moved;
    EXPECT_EQ(raw, message);
  }
  EXPECT_EQ(CountingMessage::destroyed, 1);
}

// Each assignment drops what the handle held before: the first message goes at the move, the
// second at the copy. Assigning an empty handle then takes the last message from two references
// back to one.
TEST_F(HostThrMessageTest, AssignmentReleasesTheOldMessage) {
  QELThrMessage_var handle(new CountingMessage);
  handle = QELThrMessage_var(new CountingMessage);  // move-assign
  EXPECT_EQ(CountingMessage::destroyed, 1);
  QELThrMessage_var other(new CountingMessage);
  handle = other;  // copy-assign
  EXPECT_EQ(CountingMessage::destroyed, 2);
  EXPECT_EQ(other->RefCount(), 2);
  handle = QELThrMessage_var();
  EXPECT_EQ(other->RefCount(), 1);
}

// Detach empties the handle without releasing, so the count stays at 1 and the caller must release
// the raw pointer itself.
TEST_F(HostThrMessageTest, DetachGivesUpTheReference) {
  QELThrMessage_var handle(new CountingMessage);
  QELThrMessage* raw = handle.Detach();
  EXPECT_EQ(handle.GetPointer(), nullptr);
  EXPECT_EQ(raw->RefCount(), 1);
  EXPECT_EQ(CountingMessage::destroyed, 0);
  EXPECT_EQ(raw->Release(), 0);
  EXPECT_EQ(CountingMessage::destroyed, 1);
}

// The temporary strings put the same text at a different address, so a kind test that compared
// pointers would fail here. A class answers to its own name and to that of its base, but not to a
// sibling's.
TEST_F(HostThrMessageTest, KindTestFollowsTheClassByName) {
  QELThrMessage_var tti(new QELSysThrMsgTTI(7));
  // Names given as other copies of the text.
  EXPECT_NE(tti->IsAKindOf(std::string("QELSysThrMsgTTI").c_str()), 0);
  EXPECT_NE(tti->IsAKindOf(std::string("QELThrMessage").c_str()), 0);
  EXPECT_EQ(tti->IsAKindOf("CountingMessage"), 0);
  EXPECT_STREQ(tti->GetClassName(), QELSysThrMsgTTI::ClassName());

  QELThrMessage_var counted(new CountingMessage);
  EXPECT_NE(counted->IsAKindOf(std::string("CountingMessage").c_str()), 0);
  EXPECT_NE(counted->IsAKindOf("QELThrMessage"), 0);
  EXPECT_EQ(counted->IsAKindOf("QELSysThrMsgTTI"), 0);
}

TEST_F(HostThrMessageTest, InteractionMessageStreamsItsPayload) {
  QELSysThrMsgTTI* one = new QELSysThrMsgTTI(0x0102030405060708ULL);
  QELSysThrMsgTTI* two = new QELSysThrMsgTTI(42);
  EXPECT_EQ(one->Payload(), 0x0102030405060708ULL);
  char* first = nullptr;
  char* second = nullptr;
  std::uint32_t firstSize = 0, secondSize = 0;
  ASSERT_EQ(one->StreamToBuffer(&first, &firstSize), 0);
  ASSERT_EQ(two->StreamToBuffer(&second, &secondSize), 0);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_GT(firstSize, 0u);
  // The size test comes first, so memcmp runs only when both buffers have the same length and
  // cannot read past the shorter one.
  EXPECT_TRUE(firstSize != secondSize || std::memcmp(first, second, firstSize) != 0)
      << "different payloads stream the same bytes";
  // The buffers from StreamToBuffer belong to the caller and are given back with free, apart from
  // the messages' own references.
  std::free(first);
  std::free(second);
  one->Release();
  two->Release();
}

TEST_F(HostThrMessageTest, RegisteredFactoryRebuildsItsClass) {
  g_factoryCall = FactoryCall{};
  QELThrMessage_RegisterFactory("HostRebuilt", &RebuildCounted);
  // The zero in the middle shows that the length of 3 decides what is copied, not the first zero
  // byte.
  const char bytes[] = {'a', '\0', 'b'};
  QELThrMessage* message = QELThrMessage_GetExternalMessageFromBuffer(
      std::string("HostRebuilt").c_str(), "libHostLoad", bytes, 3, 9);
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message->GetClassName(), "CountingMessage");
  EXPECT_EQ(g_factoryCall.calls, 1);
  EXPECT_EQ(g_factoryCall.loadName, "libHostLoad");
  EXPECT_EQ(g_factoryCall.bytes, std::string(bytes, 3));
  EXPECT_EQ(g_factoryCall.version, 9);
  message->Release();
  EXPECT_EQ(CountingMessage::destroyed, 1);

  // Unregistered, the class is unknown again.
  QELThrMessage_RegisterFactory("HostRebuilt", nullptr);
  message = QELThrMessage_GetExternalMessageFromBuffer("HostRebuilt", "libHostLoad", bytes, 3, 9);
  ASSERT_NE(message, nullptr);
  // Still 1 from the first rebuild, so the second message did not come from the factory.
  EXPECT_EQ(g_factoryCall.calls, 1);
  EXPECT_NE(dynamic_cast<QELThrGenericMessage*>(message), nullptr);
  message->Release();
}

// A message of an unknown class, for several contents: it keeps what it was
// made from, copied, and streams the bytes back unchanged.
struct GenericCase {
  // Becomes the last part of the test name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::string bytes;
  unsigned short version;
};

// GoogleTest finds this by argument-dependent lookup, and PrintToStringParamName turns its output
// into the name of the case.
void PrintTo(const GenericCase& c, std::ostream* out) {
  *out << c.name;
}

class HostGenericMessageTest : public HostThrMessageTest,
                               public ::testing::WithParamInterface<GenericCase> {};

// The string with zeros needs its explicit length of 6, because the constructor would otherwise
// stop at the first byte. 65535 is the largest value of a 16-bit version.
INSTANTIATE_TEST_SUITE_P(Contents, HostGenericMessageTest,
                         ::testing::Values(GenericCase{"Text", "payload", 1},
                                           GenericCase{"EmbeddedZeros",
                                                       std::string("\0a\0\0b\0", 6), 65535},
                                           GenericCase{"Empty", "", 0},
                                           GenericCase{"Large", std::string(100000, '\x7f'), 3}),
                         ::testing::PrintToStringParamName());

TEST_P(HostGenericMessageTest, KeepsWhatItWasMadeFrom) {
  const GenericCase& c = GetParam();
  std::string className = "HostUnknownClass";
  std::string loadName = "libHostUnknown";
  std::vector<char> source(c.bytes.begin(), c.bytes.end());
  source.push_back('\0');  // so that data() is never null
  QELThrMessage* message = QELThrMessage_GetExternalMessageFromBuffer(
      className.c_str(), loadName.c_str(), source.data(), static_cast<std::int32_t>(c.bytes.size()),
      c.version);
  ASSERT_NE(message, nullptr);
  // It keeps no reference to what it was given.
  className.assign(className.size(), 'x');
  loadName.assign(loadName.size(), 'x');
  // The names and bytes are overwritten at their old length, so a message that still pointed at
  // them would now show x or #.
  std::fill(source.begin(), source.end(), '#');

  auto* generic = dynamic_cast<QELThrGenericMessage*>(message);
  ASSERT_NE(generic, nullptr);
  EXPECT_STREQ(generic->GetClassName(), "HostUnknownClass");
  EXPECT_STREQ(generic->GetLoadName(), "libHostUnknown");
  // No case uses 12345, so the comparison fails if GetVersion leaves the variable alone.
  unsigned short version = 12345;
  generic->GetVersion(version);
  EXPECT_EQ(version, c.version);
  ASSERT_EQ(generic->Size(), static_cast<std::int32_t>(c.bytes.size()));
  if (!c.bytes.empty()) {
    ASSERT_NE(generic->Data(), nullptr);
    EXPECT_EQ(std::string(generic->Data(), c.bytes.size()), c.bytes);
  }

  char* buffer = nullptr;
  // Starts at 1 so that the empty case proves that a size of 0 is written.
  std::uint32_t size = 1;
  ASSERT_EQ(generic->StreamToBuffer(&buffer, &size), 0);
  EXPECT_EQ(size, c.bytes.size());
  if (!c.bytes.empty()) {
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::string(buffer, size), c.bytes);
  }
  // For the empty case the buffer may be null, which free accepts.
  std::free(buffer);
  EXPECT_EQ(message->Release(), 0);
}

TEST_F(HostThrMessageTest, GenericMessageMadeDirectlyKeepsItsFields) {
  QELThrGenericMessage* message =
      QELThrGenericMessage::Create("HostDirect", "libDirect", "xyz", 3, 4);
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message->GetClassName(), "HostDirect");
  EXPECT_STREQ(message->GetLoadName(), "libDirect");
  EXPECT_EQ(message->Size(), 3);
  EXPECT_EQ(std::string(message->Data(), 3), "xyz");
  // The message reports the class name it was given, yet still counts as a kind of its real base.
  EXPECT_NE(message->IsAKindOf("QELThrMessage"), 0);
  message->Release();
}

// A negative size or a null class name gives null instead of a message. The size is refused for
// unknown and registered classes alike, and before the factory is called.
TEST_F(HostThrMessageTest, RebuildingRefusesBadArguments) {
  EXPECT_EQ(QELThrMessage_GetExternalMessageFromBuffer("HostUnknownClass", "lib", "abc", -1, 1),
            nullptr);
  EXPECT_EQ(QELThrMessage_GetExternalMessageFromBuffer(nullptr, "lib", "abc", 3, 1), nullptr);
  g_factoryCall = FactoryCall{};
  QELThrMessage_RegisterFactory("HostRebuiltNegative", &RebuildCounted);
  EXPECT_EQ(QELThrMessage_GetExternalMessageFromBuffer("HostRebuiltNegative", "lib", "abc", -5, 1),
            nullptr);
  EXPECT_EQ(g_factoryCall.calls, 0) << "the factory got a negative size";
  QELThrMessage_RegisterFactory("HostRebuiltNegative", nullptr);
}

}  // namespace
