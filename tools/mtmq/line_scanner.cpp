// One pass over a journal file's lines, and the line of a byte.
#include "line_scanner.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

long LineOf(std::FILE* in, long offset) {
  const long at = std::ftell(in);
  std::rewind(in);
  long line = 1;
  std::vector<char> chunk(1 << 16);
  for (long done = 0; done < offset;) {
    const auto want =
        static_cast<std::size_t>(std::min<long>(offset - done, static_cast<long>(chunk.size())));
    const std::size_t got = std::fread(chunk.data(), 1, want, in);
    // An offset past the end of the file would otherwise loop forever.
    if (got == 0) break;
    line += std::count(chunk.data(), chunk.data() + got, '\n');
    done += static_cast<long>(got);
  }
  std::fseek(in, at, SEEK_SET);
  return line;
}

bool ScanFile(std::FILE* in, long bodyStart, Scan& scan) {
  // The marks sit within the first 200 characters of a line: the readers
  // take no more.
  constexpr std::size_t kPrefix = 256;
  std::string prefix;
  long lineStart = 0;
  // Offsets count from 0, so the stream must stand at the start of the file when the pass begins.
  long offset = 0;
  const auto classify = [&] {
    if (lineStart < bodyStart) return;
    const std::string_view line = prefix;
    if (lineStart == bodyStart) scan.firstRecord = prefix;
    // A ThrMsgRecord journal has MESSAGE lines with a classname too, but with loadname in place of
    // sync; hence the second test below.
    if (line.starts_with("<STATE ")) {
      scan.hasState = true;
    } else if (line.starts_with("<MESSAGE classname=\"") &&
               line.find("\" sync=\"") != std::string_view::npos) {
      scan.hasBBMessage = true;
    }
  };
  std::vector<char> chunk(1 << 16);
  std::size_t got = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), in)) > 0) {
    std::size_t i = 0;
    while (i < got) {
      const void* newline = std::memchr(chunk.data() + i, '\n', got - i);
      const std::size_t end =
          newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - chunk.data())
                  : got;
      // The prefix outlives the chunk, so a mark split between two reads is still found whole.
      if (prefix.size() < kPrefix)
        prefix.append(chunk.data() + i, std::min(end - i, kPrefix - prefix.size()));
      // The line goes on in the next chunk; it is classified once its newline turns up.
      if (!newline) break;
      classify();
      prefix.clear();
      // Here offset is still the position of the chunk's first byte: a newline at index 9 of a
      // chunk read from 65536 puts the next line at 65546.
      lineStart = offset + static_cast<long>(end) + 1;
      i = end + 1;
    }
    offset += static_cast<long>(got);
  }
  // fread gives 0 at the end of the file and on an error alike.
  if (std::ferror(in)) return false;
  if (offset > lineStart) classify();  // a last line without its newline
  scan.size = offset;
  return true;
}
