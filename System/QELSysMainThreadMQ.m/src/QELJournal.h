// What the two journals share: activation from the environment, the header
// and root lines, the content line, and the scans of the readers.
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
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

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

// Reads one line into a buffer of `capacity` bytes, cleared first; a line
// that ends with CR LF reads as one that ends with LF. False when nothing
// can be read. A reader that goes on reading the element uses the
// cursor's ReadLine instead.
bool QELJournalReadLine(std::FILE* stream, char* line, int capacity);

// Not defined: a pattern that calls it does not compile.
void QELJournalPatternHasAnUnknownConversion();

// An element line's pattern, taken apart when the program is compiled, so
// that matching a line runs code made for the pattern instead of reading
// it. It holds ordinary characters, blanks (any run of white space in the
// line, none included), "%s" (a run of non-white characters), "%n" (how
// many characters were consumed) and "%*d" (a decimal number, not stored).
template <std::size_t N>
struct QELJournalLinePattern {
  enum class Step : unsigned char { kLiteral, kName, kCount, kNumber };
  struct Part {
    Step step;
    bool blanksFirst;      // the pattern has blanks before it
    unsigned char length;  // of a literal
    unsigned char offset;  // of a literal, in `text`
  };

  // Implicit, so that a literal can stand where a pattern is asked for.
  consteval QELJournalLinePattern(const char (&pattern)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = pattern[i];
    // Blanks at the end pass over nothing that is looked at.
    bool blanks = false;
    for (const char* f = pattern; *f != '\0';) {
      if (IsPatternBlank(*f)) {
        blanks = true;
        ++f;
        continue;
      }
      Part part{Step::kLiteral, blanks, 0, 0};
      blanks = false;
      if (*f == '%') {
        ++f;
        const bool suppressed = *f == '*';
        if (suppressed) ++f;
        const char conversion = *f++;
        if (conversion == 's' && !suppressed)
          part.step = Step::kName;
        else if (conversion == 'n' && !suppressed)
          part.step = Step::kCount;
        else if (conversion == 'd' && suppressed)
          part.step = Step::kNumber;
        else
          QELJournalPatternHasAnUnknownConversion();
      } else {
        const char* first = f;
        while (*f != '\0' && *f != '%' && !IsPatternBlank(*f)) ++f;
        part.length = static_cast<unsigned char>(f - first);
        part.offset = static_cast<unsigned char>(first - pattern);
      }
      parts[count++] = part;
    }
  }

  static constexpr bool IsPatternBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  }

  char text[N] = {};
  Part parts[32] = {};
  std::size_t count = 0;
};

// One match of a line against a pattern, step by step, by the rules of
// formatted input: a blank in the pattern passes over blanks in the line;
// an ordinary character or a conversion that finds the line at its end is
// an input failure (EOF before the first name is stored), a character that
// differs is a matching failure; "%n" passes over nothing.
class QELJournalLineScan {
 public:
  QELJournalLineScan(const char* line, std::initializer_list<char*> names,
                     std::initializer_list<int*> counts)
      : _line(line),
        _in(line),
        _stop(line + std::strlen(line)),
        _name(names.begin()),
        _count(counts.begin()) {}

  // Each step is inlined into the match, so that its place in the line
  // stays in a register from step to step; a loop moves a copy of it, as
  // the characters it reads might otherwise be the place itself.
  [[gnu::always_inline]] void PassBlanks() {
    const char* in = _in;
    while (IsBlank(*in)) ++in;
    _in = in;
  }
  // Each step gives false when the match ends there.
  template <std::size_t Length>
  [[gnu::always_inline]] bool Literal(const char* text) {
    if (static_cast<std::size_t>(_stop - _in) >= Length && Same<Length>(_in, text)) {
      _in += Length;
      return true;
    }
    return Differs(text, Length);
  }
  [[gnu::always_inline]] bool Name() {
    PassBlanks();
    if (*_in == '\0') return InputFailure();
    const char* first = _in;
    _in = NameEnd(first, _stop);
    const auto length = static_cast<std::size_t>(_in - first);
    std::memcpy(*_name, first, length);
    (*_name++)[length] = '\0';
    _result = ++_stored;
    return true;
  }
  [[gnu::always_inline]] bool Number() {
    // An optional sign, then at least one digit.
    PassBlanks();
    if (*_in == '\0') return InputFailure();
    const char* in = _in;
    if (*in == '+' || *in == '-') ++in;
    if (*in < '0' || *in > '9') {
      _in = in;
      return false;
    }
    while (*in >= '0' && *in <= '9') ++in;
    _in = in;
    return true;
  }
  [[gnu::always_inline]] bool Count() {
    **_count++ = static_cast<int>(_in - _line);
    return true;
  }
  int Result() const { return _result; }

 private:
  static bool IsBlank(char c) {
    return c == ' ' || (static_cast<unsigned char>(c) - 9U) < 5U;  // \t \n \v \f \r
  }
  // Whether the `Length` characters at `a` and `b` are the same, in as few
  // compares of whole words as they fit in.
  template <std::size_t Length>
  [[gnu::always_inline]] static bool Same(const char* a, const char* b) {
    if constexpr (Length > 16) {
      return std::memcmp(a, b, Length) == 0;
    } else if constexpr (Length >= 8) {
      return Word<std::uint64_t>(a) == Word<std::uint64_t>(b) &&
             Word<std::uint64_t>(a + Length - 8) == Word<std::uint64_t>(b + Length - 8);
    } else if constexpr (Length >= 4) {
      return Word<std::uint32_t>(a) == Word<std::uint32_t>(b) &&
             Word<std::uint32_t>(a + Length - 4) == Word<std::uint32_t>(b + Length - 4);
    } else if constexpr (Length >= 2) {
      return Word<std::uint16_t>(a) == Word<std::uint16_t>(b) &&
             Word<std::uint16_t>(a + Length - 2) == Word<std::uint16_t>(b + Length - 2);
    } else {
      return *a == *b;
    }
  }
  template <typename W>
  static W Word(const char* at) {
    W word;
    std::memcpy(&word, at, sizeof word);
    return word;
  }
  // The end of the name at `in`: its first blank, or `stop`, the line's
  // terminator.
  static const char* NameEnd(const char* in, const char* stop);
  // The literal does not match here: ends the match at the first
  // character that differs.
  bool Differs(const char* text, std::size_t length);
  bool InputFailure() {
    _result = _stored ? _stored : EOF;
    return false;
  }

  const char* _line;
  const char* _in;
  const char* _stop;  // the line's terminator
  char* const* _name;
  int* const* _count;
  int _stored = 0;
  int _result = 0;  // what the match gives, once it has ended
};

// Matches a line against an element line's pattern exactly as sscanf
// would, by hand, for speed. A "%s" is stored with its terminator into the
// next of `names`, a "%n" into the next of `counts`. Gives what sscanf
// gives: how many names were stored, or EOF when the line ended before the
// first was. Any thread: it touches only its arguments.
template <QELJournalLinePattern pattern>
int QELJournalScanLine(const char* line, std::initializer_list<char*> names,
                       std::initializer_list<int*> counts) {
  using Step = typename decltype(pattern)::Step;
  QELJournalLineScan scan(line, names, counts);
  const auto step = [&]<auto part>() {
    if constexpr (part.blanksFirst) scan.PassBlanks();
    if constexpr (part.step == Step::kLiteral)
      return scan.Literal<part.length>(pattern.text + part.offset);
    else if constexpr (part.step == Step::kName)
      return scan.Name();
    else if constexpr (part.step == Step::kCount)
      return scan.Count();
    else
      return scan.Number();
  };
  // The steps in order, up to the first that ends the match.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (step.template operator()<pattern.parts[I]>() && ...);
  }
  (std::make_index_sequence<pattern.count>{});
  return scan.Result();
}

// A name read from a line goes through a scratch of the line's size, then
// into the caller's buffer of `capacity` bytes, cut to fit. A blank in a
// pattern also matches no blank at all, so a name may be one character
// longer than the line's full prefix allows for; such a line never
// matches the rest of its pattern, so a name that is cut is never one of a
// message that is read.
void QELJournalCopyName(char* to, std::size_t capacity, const char* from);

// A number of an element line, scanned with "%n%*d%n" where the line's
// pattern has "%d": where its text starts and ends in the line, both -1
// while the scan has not converted it. The number is kept as text so that
// one that does not fit its field is seen as damage instead of wrapping
// around.
struct QELJournalNumber {
  int begin = -1;
  int end = -1;

  bool Converted() const { return end >= 0; }
  // The number as the line gives it, without the blanks before it.
  std::string_view Text(const char* line) const;
  // Its value, when it converted and fits in T.
  template <typename T>
  std::optional<T> Value(const char* line) const {
    std::string_view text = Text(line);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);  // from_chars takes no '+'
    T value{};
    const char* last = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), last, value);
    if (error != std::errc() || stop != last) return std::nullopt;
    return value;
  }
};

// Reports a number that does not fit its field: "<prefix><what> <number>
// is out of range \n".
void QELJournalReportOutOfRange(const char* errorPrefix, const char* what, const char* line,
                                const QELJournalNumber& number);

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
