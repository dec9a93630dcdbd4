// What the two journals share: activation from the environment, the header
// and root lines, the content line, and the readers' cursor, which reads a
// CONTENT element for both.
//
// Invariants of a journal file:
//   - it starts with the XML declaration and "<ROOT>", written when a
//     capture run activates the journal;
//   - every element is written and flushed at once, so a capture that is
//     killed keeps every complete message written before the kill;
//   - "</ROOT>" is written only by the exit handler.
//
// States of a journal, one per process (QELJournalState):
//   undecided  nothing asked yet: no stream, nothing printed
//   inactive   no journal for this process; checks answer 0
//   capture    the stream is open for writing, the header lines written
//   replay     the stream is open for reading, past the header lines
//   closed     the stream is closed; checks still answer 1, and writes and
//              reads find no stream
//
// Transitions (every other event leaves the state as it is):
//   state      event                                 next       made by
//   undecided  first check, a setting missing        inactive   QELJournalActivate
//   undecided  first check, path too long or the     inactive   QELJournalActivate
//              file cannot be opened (reported)
//   undecided  first check, capture directory set    capture    QELJournalActivate
//   undecided  first check, replay directory only    replay     QELJournalActivate
//   capture    close, by the exit handler that the   closed     QELJournalClose
//              check registered ("</ROOT>" written)
//   replay     close, when the handler is called     closed     QELJournalClose
// A replay journal without its two header lines is still replay: the
// first check answers 0, later ones 1, and reads fail at the end of file.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

enum class QELJournalState : unsigned char { kUndecided, kInactive, kCapture, kReplay, kClosed };

struct QELJournal {
  const char* fileName;     // "BBRecord.xml" or "ThrMsgRecord.xml"
  const char* errorPrefix;  // "BBRecord error : " or "ThrMsgRecord error : "
  const char* gateSetting;  // a setting that must also be present, or null
  int (*closeHandler)(int);

  QELJournalState state = QELJournalState::kUndecided;
  std::FILE* stream = nullptr;  // open exactly in capture and replay
};

// The activation check: decides once, opens the journal, and gives 1 when
// the journal is active. Main thread only, like every journal operation.
int QELJournalActivate(QELJournal& journal);

// The open stream of a capture run, or null: writes go nowhere during a
// replay run or once the journal is closed.
std::FILE* QELJournalWriter(QELJournal& journal);
// The open stream of a replay run, or null.
std::FILE* QELJournalReader(QELJournal& journal);

// The exit handler's work: "</ROOT>", then the stream is closed.
int QELJournalClose(QELJournal& journal);

// Writes the content line of `size` bytes: "<CONTENT  mess=\"", each byte as
// two lower-case hex digits and a blank, then "\" />\n".
void QELJournalWriteContent(std::FILE* stream, const unsigned char* data, std::uint32_t size);

// Reports a declared size that no content can be read for: "<prefix>message
// size is 0 \n" or "<prefix>message size <size> is negative \n". True when
// the size is 1 or more.
bool QELJournalSizeReadable(const char* errorPrefix, int size);

// The eight characters at `p` as the lanes of a word, the first in the
// lowest, for the readers' tests of eight characters at once.
inline std::uint64_t QELJournalLanes(const void* p) {
  std::uint64_t x = 0;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  return x;
}

// Reads one line into a buffer of `capacity` bytes, cleared first; a line
// that ends with CR LF reads as one that ends with LF. False when nothing
// can be read. A reader that goes on reading the element uses the
// cursor's ReadLine instead.
bool QELJournalReadLine(std::FILE* stream, char* line, int capacity);

// Reads the lines and content of an element straight from the stream's own
// buffer, through the read pointers that glibc's getc_unlocked uses, so
// that every read leaves the stream exactly where reading character by
// character would: there is nothing to give back when the cursor goes, and
// it costs nothing to make. While a cursor reads, nothing else reads its
// stream; main thread only, like every journal read.
#if !defined(__GLIBC__)
#error "QELJournalCursor reads through glibc's FILE read pointers"
#endif
class QELJournalCursor {
 public:
  explicit QELJournalCursor(std::FILE* stream) : _stream(stream) {}
  // As QELJournalReadLine.
  bool ReadLine(char* line, int capacity);
  // Passes over the content prefix: a run of at least one of '<', letters,
  // blank, '=' and '"', ending after the first '"'. False when not even
  // one such character comes next.
  bool SkipContentPrefix();
  // Reads one value with "%02x ". Gives 1 when it converts, 0 when it does
  // not but consumed input, -1 when it consumed nothing (then every later
  // read fails the same way).
  int ReadValue(unsigned char* value);
  // Reads up to `most` values in their plain form, two hexadecimal digits
  // and the blanks after them, as ReadValue would, into `values`; stops at
  // the first value of another form. Gives how many it read.
  int ReadPlainValues(unsigned char* values, int most);
  // Passes over a run of at least one of '"', blank, '/', '>' and the line
  // end (carriage return included, for journals written on Windows), as
  // fscanf's "%*[\" />\r\n]" does. False when not even one comes next.
  bool SkipContentEnd();

  // The next character, left in the stream; EOF at the end, where it sets
  // the stream's end-of-file indicator as a read there does.
  int Peek() {
    return _stream->_IO_read_ptr < _stream->_IO_read_end
               ? static_cast<unsigned char>(*_stream->_IO_read_ptr)
               : Refill();
  }
  // Consumes the character that Peek gave, which was not EOF.
  void Advance() { ++_stream->_IO_read_ptr; }
  // Passes over blanks; gives how many.
  int SkipBlanks();
  // The stream's end-of-file indicator reads as clear from here on, as it
  // does once a stream is put back in place after its content is read.
  void ForgetEnd() { _stream->_flags &= ~_IO_EOF_SEEN; }

 private:
  enum class Take { kStop, kTake, kLast };
  // Passes over characters while `take(c)` says so, across fills: kStop
  // leaves c in the stream, kTake takes it and goes on, kLast takes it and
  // stops. Gives how many it took.
  template <typename Taker>
  int PassOver(Taker take);
  // Fills the stream's empty buffer; gives its first character, or EOF.
  int Refill();

  std::FILE* _stream;
};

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
          std::min(std::max({capacity * 4, needed, std::size_t{4096}}), declared);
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
