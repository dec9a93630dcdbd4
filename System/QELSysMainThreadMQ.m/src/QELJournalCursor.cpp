// The journal readers' cursor: lines and content values read straight from
// a stream's own buffer, as fgets and fscanf would read them.
#include "QELJournalCursor.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Decodes the writer's form of eight values, "hh " eight times, from the
// 24 characters at `p` into `out`, with no branch per value: the checks
// and the digits' values are worked out a byte in each lane of a 64-bit
// word. False, with `out` untouched, when the characters have another form.
bool DecodeEight(const unsigned char* p, unsigned char* out) {
  constexpr std::uint64_t kOnes = 0x0101010101010101U;
  constexpr std::uint64_t kHigh = kOnes * 0x80;
  // The blanks stand at every third place from the third on.
  constexpr std::uint64_t kBlankAt[3] = {0x0000ff0000ff0000U, 0x00ff0000ff0000ffU,
                                         0xff0000ff0000ff00U};
  std::uint64_t nibbles[3];
  std::uint64_t bad = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint64_t x = QELJournalLanes(p + 8 * i);
    bad |= (x ^ kOnes * ' ') & kBlankAt[i];
    // ASCII only, so that no sum below carries into the next lane.
    bad |= x & kHigh;
    const std::uint64_t folded = x | kOnes * 0x20;  // 'A'..'F' as 'a'..'f'
    const std::uint64_t digit = (x + kOnes * (0x80 - '0')) & ~(x + kOnes * (0x7f - '9'));
    const std::uint64_t letter = (folded + kOnes * (0x80 - 'a')) & ~(folded + kOnes * (0x7f - 'f'));
    bad |= ~(digit | letter) & kHigh & ~kBlankAt[i];
    // A digit's value is its low four bits, plus 9 for a letter (bit 6).
    nibbles[i] = (x & kOnes * 0x0f) + 9 * ((x >> 6) & kOnes);
  }
  if (bad != 0) return false;
  // Lane j of a pair word: the value of the digits at places j and j + 1.
  std::uint64_t pairs[3];
  for (int i = 0; i < 3; ++i) pairs[i] = (nibbles[i] << 4) | (nibbles[i] >> 8);
  out[0] = static_cast<unsigned char>(pairs[0]);
  out[1] = static_cast<unsigned char>(pairs[0] >> 24);
  out[2] = static_cast<unsigned char>(pairs[0] >> 48);
  out[3] = static_cast<unsigned char>(pairs[1] >> 8);
  out[4] = static_cast<unsigned char>(pairs[1] >> 32);
  out[5] = static_cast<unsigned char>((nibbles[1] >> 52) | nibbles[2]);  // across the words
  out[6] = static_cast<unsigned char>(pairs[2] >> 16);
  out[7] = static_cast<unsigned char>(pairs[2] >> 40);
  return true;
}

// By hand, for speed, exactly as fscanf reads "%02x ": blanks are passed
// over; then at most two characters make the number: an optional sign, an
// optional "0x" prefix, hexadecimal digits; a sign with no digit after it
// is consumed and fails; the value of "-5" is the unsigned wrap of -5; a
// number is followed by the pattern's blank, which passes over blanks.
// EOF in `c` stands for a character not looked at.
int ReadHexValue(QELJournalCursor& in, unsigned char* value) {
  bool consumed = in.SkipBlanks() > 0;
  int c = in.Peek();
  if (c == EOF) return consumed ? 0 : -1;
  int width = 2;
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    --width;
    consumed = true;
    in.Advance();
    c = in.Peek();
  }
  unsigned int number = 0;
  int digits = 0;
  if (width > 0 && c == '0') {
    // A leading zero is a digit of its own, and may open a "0x" prefix.
    ++digits;
    in.Advance();
    c = --width > 0 ? in.Peek() : EOF;
    if (c == 'x' || c == 'X') {
      in.Advance();
      c = --width > 0 ? in.Peek() : EOF;
    }
  }
  for (int d; width > 0 && (d = HexDigit(c)) >= 0; --width) {
    number = number * 16 + static_cast<unsigned int>(d);
    ++digits;
    in.Advance();
    c = width > 1 ? in.Peek() : EOF;
  }
  if (digits == 0) return consumed ? 0 : -1;
  *value = static_cast<unsigned char>(negative ? 0U - number : number);
  in.SkipBlanks();
  return 1;
}

}  // namespace

template <typename Taker>
int QELJournalCursor::PassOver(Taker take) {
  // The buffer's pointers stay in registers while a run of it is passed.
  int taken = 0;
  while (Peek() != EOF) {
    const char* p = _stream.Next();
    const char* const end = _stream.End();
    for (; p < end; ++p) {
      const Take verdict = take(static_cast<unsigned char>(*p));
      if (verdict == Take::kStop) {
        _stream.TakeUpTo(p);
        return taken;
      }
      ++taken;
      if (verdict == Take::kLast) {
        _stream.TakeUpTo(p + 1);
        return taken;
      }
    }
    _stream.TakeUpTo(end);
  }
  return taken;
}

int QELJournalCursor::SkipBlanks() {
  return PassOver([](int c) { return IsBlank(c) ? Take::kTake : Take::kStop; });
}

int QELJournalCursor::ReadValue(unsigned char* value) {
  return ReadPlainValues(value, 1) == 1 ? 1 : ReadHexValue(*this, value);
}

int QELJournalCursor::ReadPlainValues(unsigned char* values, int most) {
  // What the general scan would read, without its steps: two digits in the
  // buffer, then the blanks; a blank run that reaches the buffer's end goes
  // on across the next fill.
  const auto* p = reinterpret_cast<const unsigned char*>(_stream.Next());
  const auto* end = reinterpret_cast<const unsigned char*>(_stream.End());
  int n = 0;
  // The writer's form, eight values at a time, where the buffer holds the
  // character after them and it is not a blank (which the last value would
  // pass over too).
  while (most - n >= 8 && end - p >= 25 && !IsBlank(p[24]) && DecodeEight(p, values + n)) {
    n += 8;
    p += 24;
  }
  while (n < most && end - p >= 2) {
    const int high = HexDigit(p[0]);
    const int low = HexDigit(p[1]);
    if ((high | low) < 0) break;
    values[n++] = static_cast<unsigned char>(high * 16 + low);
    p += 2;
    // Most often one blank, then the next value.
    if (end - p >= 2 && p[0] == ' ' && !IsBlank(p[1])) {
      ++p;
      continue;
    }
    while (p < end && IsBlank(*p)) ++p;
    if (p == end) {
      _stream.TakeUpTo(reinterpret_cast<const char*>(p));
      SkipBlanks();
      return n;
    }
  }
  _stream.TakeUpTo(reinterpret_cast<const char*>(p));
  return n;
}

bool QELJournalCursor::SkipContentEnd() {
  return PassOver([](int c) {
           const bool inSet =
               c == '"' || c == ' ' || c == '/' || c == '>' || c == '\r' || c == '\n';
           return inSet ? Take::kTake : Take::kStop;
         }) > 0;
}

bool QELJournalCursor::SkipContentPrefix() {
  // The writer's prefix, a run that its quote ends, at once.
  static constexpr char kPrefix[] = "<CONTENT  mess=\"";
  constexpr std::size_t kLength = sizeof kPrefix - 1;
  if (static_cast<std::size_t>(_stream.End() - _stream.Next()) >= kLength &&
      std::memcmp(_stream.Next(), kPrefix, kLength) == 0) {
    _stream.TakeUpTo(_stream.Next() + kLength);
    return true;
  }
  return PassOver([](int c) {
           if (c == '"') return Take::kLast;
           const bool inSet =
               c == '<' || c == ' ' || c == '=' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
           return inSet ? Take::kTake : Take::kStop;
         }) > 0;
}

bool QELJournalCursor::ReadLine(char* line, int capacity) {
  // As fgets: up to the line feed, or as much as fits, a run of the
  // buffer at a time. The line's text ends at its first NUL, if it holds
  // one.
  const auto most = static_cast<std::size_t>(capacity - 1);
  std::size_t n = 0;
  std::size_t length = most + 1;
  bool fed = false;
  while (!fed && n < most && Peek() != EOF) {
    const char* from = _stream.Next();
    std::size_t take = std::min(most - n, static_cast<std::size_t>(_stream.End() - from));
    if (const void* feed = std::memchr(from, '\n', take)) {
      take = static_cast<std::size_t>(static_cast<const char*>(feed) - from) + 1;
      fed = true;
    }
    if (length > most)
      if (const void* nul = std::memchr(from, '\0', take))
        length = n + static_cast<std::size_t>(static_cast<const char*>(nul) - from);
    std::memcpy(line + n, from, take);
    _stream.TakeUpTo(from + take);
    n += take;
  }
  std::memset(line + n, 0, static_cast<std::size_t>(capacity) - n);
  if (n == 0) return false;
  length = std::min(length, n);
  // A line written on Windows ends with a carriage return: read it as its
  // line-feed twin, also when the return fills the last place of the buffer.
  if (length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n') {
    line[length - 2] = '\n';
    line[length - 1] = '\0';
  } else if (length >= 1 && line[length - 1] == '\r' && Peek() == '\n') {
    Advance();
    line[length - 1] = '\n';
  }
  return true;
}

bool QELJournalReadLine(std::FILE* stream, char* line, int capacity) {
  QELJournalCursor cursor(stream);
  return cursor.ReadLine(line, capacity);
}
