// The journal readers' element lines: a line's pattern, taken apart when
// the program is compiled, the match of a line against it, and the names
// and numbers that the match takes out of the line.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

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

  // A blank of formatted input.
  static bool IsBlank(char c) {
    return c == ' ' || (static_cast<unsigned char>(c) - 9U) < 5U;  // \t \n \v \f \r
  }

 private:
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

// Reports a line that does not match its pattern: "<prefix>line <line> not
// matched \n", the line as read, its line end included.
void QELJournalReportNotMatched(const char* errorPrefix, const char* line);
