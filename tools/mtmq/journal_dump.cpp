// What `mtmq journal dump` prints for each message.
#include "journal_dump.h"

#include <cstdio>
#include <string>

#include "escape.h"

namespace {

// Each row: its offset, 16 bytes as hex in two groups of 8, and those bytes
// as text, a dot for each that does not print.
void PrintHexRows(const unsigned char* bytes, std::size_t size) {
  for (std::size_t row = 0; row < size; row += 16) {
    std::printf("%08zx  ", row);
    std::string text;
    // The loop runs over all 16 columns even when the last row holds fewer bytes, so that the text
    // column starts at the same place in each row.
    for (std::size_t i = 0; i < 16; ++i) {
      if (row + i < size) {
        const unsigned char c = bytes[row + i];
        std::printf("%02x ", c);
        // Only 0x20 to 0x7e are kept, whatever the locale. A null byte becomes a dot too, so the
        // c_str() below never ends the text early.
        text += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
      } else {
        // Three blanks are as wide as one "%02x ". A message of 20 bytes has 4 bytes and 12 of
        // these fillers in its second row.
        std::fputs("   ", stdout);
      }
      if (i == 7) std::fputc(' ', stdout);
    }
    std::printf(" |%s|\n", text.c_str());
  }
}

}  // namespace

void DumpMessage(const Message& m, bool json) {
  // The message holds views, which need not end in a null character; printf's %s needs the copies.
  const std::string className(m.className);
  const std::string queue(m.queue);
  const std::string loadName(m.loadName);
  if (json) {
    std::string line = "{\"message\":" + std::to_string(m.number);
    // States are numbered from 1 and a BBRecord message keeps 0, so this test tells which
    // journal's fields to print.
    if (m.state > 0)
      line += ",\"state\":" + std::to_string(m.state) + ",\"queue\":" + JsonString(queue);
    line += ",\"class\":" + JsonString(className);
    if (m.state > 0)
      line += ",\"load\":" + JsonString(loadName) + ",\"version\":" + std::to_string(m.version);
    else
      line += ",\"sync\":" + std::to_string(m.sync);
    line += ",\"size\":" + std::to_string(m.size) + ",\"data\":\"" + Hex(m.bytes, m.size) + "\"}";
    std::puts(line.c_str());
    return;
  }
  if (m.number > 1) std::fputc('\n', stdout);
  if (m.state > 0)
    std::printf("message %d: state=%d queue=%s class=%s load=%s version=%u size=%zu\n", m.number,
                m.state, queue.c_str(), className.c_str(), loadName.c_str(), m.version, m.size);
  else
    std::printf("message %d: class=%s sync=%d size=%zu\n", m.number, className.c_str(), m.sync,
                m.size);
  // A message of size 0 gets its line of fields and no rows.
  PrintHexRows(m.bytes, m.size);
}
