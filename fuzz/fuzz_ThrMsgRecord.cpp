// Fuzz target: the thread-message journal's reader over arbitrary journal text.
#include <cstring>

#include "FuzzJournal.h"
#include "QELThrMsgRecordJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzJournalStream(data, size, [](std::FILE* in) {
    char queueName[186];
    std::memset(queueName, 0, sizeof queueName);
    // Starts null, so a read that sets no array skips the cleanup below.
    QELThrMessage** messages = nullptr;
    std::int32_t count = 0;
    ReadThrStateFrom(in, queueName, &messages, &count);
    if (messages) {
      // The walk ends at the null entry, not at count, and releases each message before free takes
      // the array that holds the pointers.
      for (QELThrMessage** m = messages; *m; ++m) (*m)->Release();
      std::free(messages);
    }
  });
  return 0;
}
