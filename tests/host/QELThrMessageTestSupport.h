// What the thread message's tests and its stress tests share: the fixture
// that resets the message counts.
#pragma once

#include <gtest/gtest.h>

#include "CountingMessage.h"

namespace messagetest {

using testcommon::CountingMessage;

class HostThrMessageTest : public ::testing::Test {
 protected:
  HostThrMessageTest() { CountingMessage::ResetCounts(); }
};

}  // namespace messagetest
