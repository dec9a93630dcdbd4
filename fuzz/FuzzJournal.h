// What the journal fuzz targets share: the input as a stream, and the
// plain driver that runs a target over files when libFuzzer is not there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Reads records from the input until the reader stops moving through it.
// `readOne` reads one record and gives its result.
template <typename ReadOne>
void FuzzJournalStream(const std::uint8_t* data, std::size_t size, ReadOne readOne) {
  if (size == 0) return;
  std::vector<char> copy(data, data + size);
  std::FILE* in = fmemopen(copy.data(), copy.size(), "r");
  if (!in) return;
  // A read that fails without consuming anything would fail the same way
  // for ever: stop there.
  for (int reads = 0; reads < 100000; ++reads) {
    const long before = std::ftell(in);
    readOne(in);
    if (std::feof(in) || std::ftell(in) == before) break;
  }
  std::fclose(in);
}

#if !defined(QEL_FUZZ_WITH_LIBFUZZER)
// Plain driver: runs the target over each file named on the command line,
// so the seed corpus runs as an ordinary test everywhere.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::FILE* f = std::fopen(argv[i], "rb");
    if (!f) {
      std::fprintf(stderr, "cannot open %s\n", argv[i]);
      return 1;
    }
    std::vector<std::uint8_t> bytes;
    for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<std::uint8_t>(c));
    std::fclose(f);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  return 0;
}
#endif
