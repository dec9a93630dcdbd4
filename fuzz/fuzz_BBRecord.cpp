// Fuzz target: the backbone journal's reader over arbitrary journal text.
#include <cstring>

#include "FuzzJournal.h"
#include "QELBBRecordJournal.h"

// Every array allocation of the process goes through malloc, so that the
// replaced operators pair with each other.
void* operator new[](std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return size > kFuzzAllocationLimit ? nullptr : std::malloc(size ? size : 1);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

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
