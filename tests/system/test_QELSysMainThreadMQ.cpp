// Tests of the library as a loader sees it: the marker, and the plain
// functions that other libraries find by their bare names at run time.
#include "QELSysMainThreadMQ.h"

#include <gtest/gtest.h>

#include <string>

#include "QELUtilities.h"

namespace {

TEST(SysMainThreadMQ, MarkerFoundByNameGivesOne) {
  const LibraryHandler h =
      QELGetFunctionAddress("QELSysMainThreadMQ", "TORVANE_INTERNAL_QELSysMainThreadMQ");
  ASSERT_NE(h.success, 0);
  ASSERT_EQ(h.address, reinterpret_cast<void*>(&TORVANE_INTERNAL_QELSysMainThreadMQ));
  EXPECT_EQ(reinterpret_cast<int (*)()>(h.address)(), 1);
}

struct ExportCase {
  const char* name;
  void* address;
};

class ExportTest : public ::testing::TestWithParam<ExportCase> {};

// The host's thread queues find the descriptor hooks this way; a name
// exported with a signature, or not at all, breaks them only at run time.
TEST_P(ExportTest, FoundUnderItsBareName) {
  const ExportCase& c = GetParam();
  const LibraryHandler h = QELGetFunctionAddress("QELSysMainThreadMQ", c.name);
  ASSERT_NE(h.success, 0) << c.name;
  EXPECT_EQ(h.address, c.address) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    PlainFunctions, ExportTest,
    ::testing::Values(ExportCase{"MainThreadAddFD", reinterpret_cast<void*>(&MainThreadAddFD)},
                      ExportCase{"MainThreadRemFD", reinterpret_cast<void*>(&MainThreadRemFD)},
                      ExportCase{"MainThreadCommunicationCB",
                                 reinterpret_cast<void*>(&MainThreadCommunicationCB)},
                      ExportCase{"QELMainThreadMQDelayCB",
                                 reinterpret_cast<void*>(&QELMainThreadMQDelayCB)},
                      ExportCase{"QELMTMQAbonne", reinterpret_cast<void*>(&QELMTMQAbonne)},
                      ExportCase{"QELMTMQRemoveAll", reinterpret_cast<void*>(&QELMTMQRemoveAll)},
                      ExportCase{"InstallQELMainThreadMessageQueue",
                                 reinterpret_cast<void*>(&InstallQELMainThreadMessageQueue)}),
    [](const ::testing::TestParamInfo<ExportCase>& c) { return std::string(c.param.name); });

}  // namespace
