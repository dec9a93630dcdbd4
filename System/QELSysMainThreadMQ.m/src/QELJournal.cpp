// What the two journals share.
#include "QELJournal.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "QELUtilities.h"

namespace {

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const char kRootStart[] = "<ROOT>\n";

}  // namespace

int QELJournalActivate(QELJournal& journal) {
  if (!journal.firstCall) return journal.active;
  journal.firstCall = 0;
  if (journal.gateSetting && !QELGetEnv(journal.gateSetting)) {
    journal.active = 0;
    return 0;
  }
  const char* directory = QELGetEnv("QELRECORDCAPTURE");
  if (!directory) directory = QELGetEnv("QELRECORDREPLAY");
  if (!directory) {
    journal.active = 0;
    return 0;
  }
  std::fputs("record activated \n", stderr);
  journal.active = 1;

  // The platform's separator; a directory that ends with one gives two,
  // which the system reads as one.
  char path[PATH_MAX];
  const int length = std::snprintf(path, sizeof path, "%s%c%s", directory, '/', journal.fileName);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
    std::fprintf(stderr, "%sjournal path too long (%d bytes, the limit is %d) \n",
                 journal.errorPrefix, length, PATH_MAX - 1);
    journal.active = 0;
    return 0;
  }

  journal.capture = QELGetEnv("QELRECORDCAPTURE") != nullptr;
  journal.stream = std::fopen(path, journal.capture ? "w" : "r");
  if (!journal.stream) {
    std::fprintf(stderr, "%scannot open <%s> \n", journal.errorPrefix, path);
    journal.active = 0;
    return 0;
  }
  // A large message is some hundred kilobytes of text: write and read it in
  // few system calls.
  std::setvbuf(journal.stream, nullptr, _IOFBF, 1 << 16);
  if (journal.capture) {
    std::fputs(kDeclaration, journal.stream);
    std::fputs(kRootStart, journal.stream);
    std::fflush(journal.stream);
    QELCallOnExit(journal.closeHandler, 3);
    return 1;
  }
  // Replay: pass over the declaration and the root start line. A journal
  // without them answers 0 now; the flag stays set, and reads then fail at
  // the end of the file.
  char header[100];
  if (!QELJournalReadLine(journal.stream, header, sizeof header) ||
      !QELJournalReadLine(journal.stream, header, sizeof header))
    return 0;
  return 1;
}

std::FILE* QELJournalWriter(QELJournal& journal) {
  return QELJournalActivate(journal) && journal.capture ? journal.stream : nullptr;
}

std::FILE* QELJournalReader(QELJournal& journal) {
  return QELJournalActivate(journal) && !journal.capture ? journal.stream : nullptr;
}

int QELJournalClose(QELJournal& journal) {
  if (journal.stream) {
    if (journal.capture) std::fputs("</ROOT>\n", journal.stream);
    std::fclose(journal.stream);
    journal.stream = nullptr;
  }
  return 0;
}

void QELJournalWriteContent(std::FILE* stream, const unsigned char* data, std::uint32_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::fputs("<CONTENT  mess=\"", stream);
  // Format a chunk at a time instead of one formatted write per byte.
  char chunk[3 * 8192];
  std::uint32_t done = 0;
  while (done < size) {
    std::size_t n = 0;
    for (; done < size && n < sizeof chunk; ++done) {
      chunk[n++] = kHex[data[done] >> 4];
      chunk[n++] = kHex[data[done] & 0xf];
      chunk[n++] = ' ';
    }
    std::fwrite(chunk, 1, n, stream);
  }
  std::fputs("\" />\n", stream);
}

void QELJournalCopyName(char* to, std::size_t capacity, const char* from) {
  const std::size_t n = std::min(std::strlen(from), capacity - 1);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

namespace {

bool IsBlank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value of a hexadecimal digit by character, -1 for any other.
struct HexTable {
  signed char value[256];
  constexpr HexTable() : value() {
    for (int c = 0; c < 256; ++c) {
      value[c] = -1;
      if (c >= '0' && c <= '9') value[c] = static_cast<signed char>(c - '0');
      if (c >= 'a' && c <= 'f') value[c] = static_cast<signed char>(c - 'a' + 10);
      if (c >= 'A' && c <= 'F') value[c] = static_cast<signed char>(c - 'A' + 10);
    }
  }
};
constexpr HexTable kHexTable;

int HexDigit(int c) {
  return c >= 0 && c < 256 ? kHexTable.value[c] : -1;
}

// By hand, for speed, exactly as fscanf reads "%02x ": blanks are passed
// over; then at most two characters make the number: an optional sign, an
// optional "0x" prefix, hexadecimal digits; a sign with no digit after it
// is consumed and fails; the value of "-5" is the unsigned wrap of -5; a
// number is followed by the pattern's blank, which passes over blanks.
int ReadHexValue(QELJournalCursor& in, unsigned char* value) {
  bool consumed = false;
  int c = in.Get();
  while (IsBlank(c)) {
    consumed = true;
    c = in.Get();
  }
  if (c == EOF) return consumed ? 0 : -1;
  int width = 2;
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    --width;
    consumed = true;
    c = in.Get();
  }
  unsigned int number = 0;
  int digits = 0;
  if (width > 0 && c == '0') {
    // A leading zero is a digit of its own, and may open a "0x" prefix.
    ++digits;
    if (--width > 0) {
      c = in.Get();
      if (c == 'x' || c == 'X') {
        --width;
        c = width > 0 ? in.Get() : EOF;
      }
    }
  }
  for (int d; width > 0 && (d = HexDigit(c)) >= 0; --width) {
    number = number * 16 + static_cast<unsigned int>(d);
    ++digits;
    c = width > 1 ? in.Get() : EOF;
  }
  // The character that ended the number, unless the width ended it.
  if (width > 0 && c != EOF) in.Unget(c);
  if (digits == 0) return consumed ? 0 : -1;
  *value = static_cast<unsigned char>(negative ? 0U - number : number);
  while (IsBlank(c = in.Get())) {
  }
  if (c != EOF) in.Unget(c);
  return 1;
}

}  // namespace

QELJournalCursor::QELJournalCursor(std::FILE* stream)
    : _stream(stream), _base(std::ftell(stream)) {}

QELJournalCursor::~QELJournalCursor() {
  if (_base < 0) return;
  // A stream that is already in place is left there; a short block read
  // set its end-of-file indicator even when no read went past the end.
  if (_at != _length)
    std::fseek(_stream, _base + static_cast<long>(_at), SEEK_SET);
  else if (!_hitEnd && feof_unlocked(_stream))
    clearerr_unlocked(_stream);
}

int QELJournalCursor::Get() {
  if (_base < 0) return getc_unlocked(_stream);
  if (_at == _length) {
    _base += static_cast<long>(_length);
    _at = 0;
    _length = std::fread(_block, 1, sizeof _block, _stream);
    if (_length == 0) {
      _hitEnd = true;
      return EOF;
    }
  }
  return static_cast<unsigned char>(_block[_at++]);
}

void QELJournalCursor::Unget(int c) {
  if (_base < 0)
    ungetc(c, _stream);
  else
    --_at;  // c is the character Get gave last
}

int QELJournalCursor::ReadValue(unsigned char* value) {
  return ReadPlainValues(value, 1) == 1 ? 1 : ReadHexValue(*this, value);
}

int QELJournalCursor::ReadPlainValues(unsigned char* values, int most) {
  if (_base < 0) return 0;
  // What the general scan would read, without its steps: two digits in the
  // block, then the blanks; a blank run that reaches the block's end goes
  // on through Get.
  const auto* p = reinterpret_cast<const unsigned char*>(_block + _at);
  const auto* end = reinterpret_cast<const unsigned char*>(_block + _length);
  int n = 0;
  while (n < most && end - p >= 2) {
    const int high = HexDigit(p[0]);
    const int low = HexDigit(p[1]);
    if (high < 0 || low < 0) break;
    values[n++] = static_cast<unsigned char>(high * 16 + low);
    p += 2;
    while (p < end && IsBlank(*p)) ++p;
    if (p == end) {
      _at = _length;
      int c = Get();
      while (IsBlank(c)) c = Get();
      if (c != EOF) Unget(c);
      return n;
    }
  }
  _at = static_cast<std::size_t>(reinterpret_cast<const char*>(p) - _block);
  return n;
}

bool QELJournalCursor::SkipContentEnd() {
  int taken = 0;
  int c = Get();
  for (; c == '"' || c == ' ' || c == '/' || c == '>' || c == '\r' || c == '\n'; c = Get()) ++taken;
  if (c != EOF) Unget(c);
  return taken > 0;
}

bool QELJournalCursor::SkipContentPrefix() {
  int taken = 0;
  for (;;) {
    const int c = Get();
    const bool inSet = c == '<' || c == ' ' || c == '=' || c == '"' || (c >= 'A' && c <= 'Z') ||
                       (c >= 'a' && c <= 'z');
    if (!inSet) {
      if (c != EOF) Unget(c);
      return taken > 0;
    }
    ++taken;
    if (c == '"') return true;
  }
}

bool QELJournalCursor::ReadLine(char* line, int capacity) {
  std::memset(line, 0, static_cast<std::size_t>(capacity));
  // As fgets: up to the line feed, or as much as fits; what the block
  // holds is copied at once, the rest goes through Get.
  int n = 0;
  bool fed = false;
  while (!fed && n < capacity - 1) {
    if (_base < 0 || _at == _length) {
      const int c = Get();
      if (c == EOF) break;
      line[n++] = static_cast<char>(c);
      fed = c == '\n';
      continue;
    }
    std::size_t take = std::min(static_cast<std::size_t>(capacity - 1 - n), _length - _at);
    if (const void* feed = std::memchr(_block + _at, '\n', take)) {
      take = static_cast<std::size_t>(static_cast<const char*>(feed) - (_block + _at)) + 1;
      fed = true;
    }
    std::memcpy(line + n, _block + _at, take);
    _at += take;
    n += static_cast<int>(take);
  }
  if (n == 0) return false;
  // A line written on Windows ends with a carriage return: read it as its
  // line-feed twin, also when the return fills the last place of the buffer.
  const std::size_t length = std::strlen(line);
  if (length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n') {
    line[length - 2] = '\n';
    line[length - 1] = '\0';
  } else if (length >= 1 && line[length - 1] == '\r') {
    const int next = Get();
    if (next == '\n')
      line[length - 1] = '\n';
    else if (next != EOF)
      Unget(next);
  }
  return true;
}

bool QELJournalReadLine(std::FILE* stream, char* line, int capacity) {
  QELJournalCursor cursor(stream);
  return cursor.ReadLine(line, capacity);
}

// The rules of formatted input: a blank in the pattern passes over blanks
// in the line; an ordinary character or a conversion that finds the line
// at its end is an input failure (EOF before the first name is stored), a
// character that differs is a matching failure; "%n" alone passes over
// nothing.
int QELJournalScanLine(const char* line, const char* pattern, std::initializer_list<char*> names,
                       std::initializer_list<int*> counts) {
  const char* in = line;
  char* const* name = names.begin();
  int* const* count = counts.begin();
  int stored = 0;
  bool skipBlanks = false;
  const auto passBlanks = [&] {
    while (IsBlank(static_cast<unsigned char>(*in))) ++in;
    skipBlanks = false;
  };
  const auto inputFailure = [&] { return stored ? stored : EOF; };
  for (const char* f = pattern; *f != '\0';) {
    if (IsBlank(static_cast<unsigned char>(*f))) {
      skipBlanks = true;
      ++f;
      continue;
    }
    if (*f != '%') {
      if (skipBlanks) passBlanks();
      // A run of ordinary characters; the line's end differs from all.
      do {
        if (*in != *f) return *in == '\0' ? inputFailure() : stored;
        ++in;
        ++f;
      } while (*f != '\0' && *f != '%' && !IsBlank(static_cast<unsigned char>(*f)));
      continue;
    }
    ++f;
    if (*f == '*') ++f;  // "%*d" is the only suppressed conversion
    const char conversion = *f++;
    if (skipBlanks || conversion != 'n') passBlanks();
    if (conversion == 'n') {
      **count++ = static_cast<int>(in - line);
      continue;
    }
    if (*in == '\0') return inputFailure();
    if (conversion == 's') {
      const char* first = in;
      while (*in != '\0' && !IsBlank(static_cast<unsigned char>(*in))) ++in;
      const auto length = static_cast<std::size_t>(in - first);
      std::memcpy(*name, first, length);
      (*name++)[length] = '\0';
      ++stored;
      continue;
    }
    // "%*d": an optional sign, then at least one digit.
    if (*in == '+' || *in == '-') ++in;
    if (*in < '0' || *in > '9') return stored;
    while (*in >= '0' && *in <= '9') ++in;
  }
  return stored;
}

std::string_view QELJournalNumber::Text(const char* line) const {
  if (!Converted()) return {};
  // The blanks that "%d" passed over before the number.
  int first = begin;
  while (first < end && IsBlank(static_cast<unsigned char>(line[first]))) ++first;
  return {line + first, static_cast<std::size_t>(end - first)};
}

void QELJournalReportOutOfRange(const char* errorPrefix, const char* what, const char* line,
                                const QELJournalNumber& number) {
  const std::string_view text = number.Text(line);
  std::fprintf(stderr, "%s%s <%.*s> is out of range \n", errorPrefix, what,
               static_cast<int>(text.size()), text.data());
}
