// The CONTENT element that every message of both journals carries: its
// line as the writers write it, and its read through the readers' cursor.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "QELJournalCursor.h"

// The room a reader gives each element line: 199 characters and the
// terminator. A longer line reads as two, its rest as the next line, and
// the name buffers of the record commands' readers follow from it.
inline constexpr std::size_t kJournalLineBytes = 200;

// The least a content buffer grows to, whatever the size declared: a page
// of memory, so that a small message takes one allocation. Not a bound of
// the file format.
inline constexpr std::size_t kJournalContentLeastBytes = 4096;

// Writes the content line of `size` bytes: "<CONTENT  mess=\"", each byte as
// two lower-case hex digits and a blank, then "\" />\n".
void QELJournalWriteContent(std::FILE* stream, const unsigned char* data, std::uint32_t size);

// Reports a declared size that no content can be read for: "<prefix>message
// size is 0 \n" or "<prefix>message size <size> is negative \n". True when
// the size is 1 or more.
bool QELJournalSizeReadable(const char* errorPrefix, int size);

// Reads the `size` content values of one element into `buffer`, which
// grows with the values read and never beyond `size` bytes, so that a
// damaged size cannot make a huge allocation on its own; a byte whose value
// does not convert stays 0. `resize(buffer, kept, capacity)` gives a buffer
// of `capacity` bytes that holds the first `kept` bytes of `buffer` and
// releases `buffer`, or gives null and leaves it as it was when there is
// no memory. Gives how many values converted, or -1 when there is no
// memory; when all `size` converted, `buffer` holds exactly `size` bytes.
// `buffer` (null when nothing converted) is the caller's to release.
template <typename Byte, typename Resize>
int QELJournalReadContent(QELJournalCursor& cursor, int size, Byte*& buffer, Resize resize) {
  const auto declared = static_cast<std::size_t>(size);
  std::size_t capacity = 0;
  // Stores a value that converted, growing the buffer when it lies past
  // the room.
  const auto store = [&](int i, unsigned char byte) {
    const auto needed = static_cast<std::size_t>(i) + 1;
    if (needed > capacity) {
      // Fourfold: few copies and few fresh pages, so that a sound message
      // reads about as fast as into one buffer of its size.
      const std::size_t grown =
          std::min(std::max({capacity * 4, needed, kJournalContentLeastBytes}), declared);
      Byte* bigger = resize(buffer, capacity, grown);
      if (!bigger) return false;
      std::memset(bigger + capacity, 0, grown - capacity);
      buffer = bigger;
      capacity = grown;
    }
    buffer[i] = static_cast<Byte>(byte);
    return true;
  };
  int converted = 0;
  for (int i = 0; i < size;) {
    // Runs of plain values go straight into the room the buffer has; past
    // it, a few at a time through `store`, so that the buffer grows only
    // for values that convert.
    int plain = 0;
    if (static_cast<std::size_t>(i) < capacity) {
      plain = cursor.ReadPlainValues(reinterpret_cast<unsigned char*>(buffer + i),
                                     static_cast<int>(capacity) - i);
    } else {
      unsigned char staged[8];
      plain = cursor.ReadPlainValues(staged, std::min(size - i, static_cast<int>(sizeof staged)));
      for (int k = 0; k < plain; ++k)
        if (!store(i + k, staged[k])) return -1;
    }
    converted += plain;
    i += plain;
    if (plain > 0) continue;
    // Any other value on its own.
    unsigned char byte = 0;
    const int read = cursor.ReadValue(&byte);
    if (read < 0) break;
    if (read > 0) {
      if (!store(i, byte)) return -1;
      ++converted;
    }
    ++i;
  }
  cursor.ForgetEnd();
  return converted;
}

// Where the read of a CONTENT element stopped; from kNoEnd on, every value
// converted.
enum class QELJournalContent {
  kNoPrefix,   // no content prefix
  kNoMemory,   // the buffer could not grow; not reported, as each journal words it its own way
  kShort,      // fewer values converted than declared
  kNoEnd,      // no end of the element after the values
  kNoEndLine,  // no MESSAGE end line after the element
  kRead,       // the element and the MESSAGE end line
};

// After the values: passes over the end of the element, then reads the
// MESSAGE end line, whose text is not looked at.
QELJournalContent QELJournalReadContentEnd(QELJournalCursor& cursor);
// Reports where a CONTENT element's read stopped, but for kNoMemory and
// kRead: "<prefix><CONTENT mess= not matched \n", "<prefix>binary message
// read size differs from declared size <size> \n", "<prefix> /> not
// matched \n" or "<prefix>failed reading <MESSAGE/> \n".
void QELJournalReportContent(const char* errorPrefix, QELJournalContent stop, int size);

// Reads the CONTENT element of a message of `size` values, 1 or more, and
// the MESSAGE end line after it: the content prefix, the values into
// `buffer` as QELJournalReadContent reads them, the end of the element and
// the end line. Each failure but kNoMemory is reported after `errorPrefix`.
// `buffer` (null when nothing converted) is the caller's to release,
// however the read stopped.
template <typename Byte, typename Resize>
QELJournalContent QELJournalReadContentElement(QELJournalCursor& cursor, const char* errorPrefix,
                                               int size, Byte*& buffer, Resize resize) {
  QELJournalContent stop = QELJournalContent::kNoPrefix;
  if (cursor.SkipContentPrefix()) {
    const int converted = QELJournalReadContent(cursor, size, buffer, resize);
    stop = converted < 0      ? QELJournalContent::kNoMemory
           : converted < size ? QELJournalContent::kShort
                              : QELJournalReadContentEnd(cursor);
  }
  QELJournalReportContent(errorPrefix, stop, size);
  return stop;
}
