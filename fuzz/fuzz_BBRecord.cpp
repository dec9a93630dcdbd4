// Fuzz target: the backbone journal's reader over arbitrary journal text.
#include <cstring>

#include "FuzzJournal.h"
#include "QELBBRecordJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzJournalStream(data, size, [](std::FILE* in) {
    char name[180];
    std::memset(name, 0, sizeof name);
    char* namePointer = name;
    char* bytes = nullptr;
    int length = 0;
    int sync = 0;
    QELReadBBMessageFrom(in, namePointer, bytes, length, sync);
    delete[] bytes;  // the caller's on success and failure alike
  });
  return 0;
}
