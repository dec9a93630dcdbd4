// A strict reader of JSON, for traces: it parses the whole text or says
// where it stopped, and keeps numbers' text so that timestamps compare
// exactly. Used by `mtmq trace` and by the tests that read traces back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct JsonMember;

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  std::string text;    // a string's value, a number's or a literal's text
  std::size_t at = 0;  // the byte of the text where the value begins
  std::vector<JsonValue> items;
  // A vector of a type not yet complete: std::pair would need JsonValue
  // whole here, a struct declared ahead does not.
  std::vector<JsonMember> members;

  const JsonValue* Get(const std::string& key) const;
  std::string String(const std::string& key) const {
    const JsonValue* value = Get(key);
    return value && value->kind == kString ? value->text : std::string();
  }
  // A number times 10 to the power `decimals`, cut toward zero, exactly;
  // none when the value is not a number or that does not fit in 64 bits.
  std::optional<std::int64_t> Scaled(int decimals) const;
  // The number `key` scaled by `decimals`, or `none` when there is no such
  // number. One that does not fit gives `none` too, and says where it is in
  // `*problem` when that is given and still empty.
  std::int64_t Number(const std::string& key, int decimals, std::int64_t none,
                      std::string* problem) const {
    const JsonValue* value = Get(key);
    if (!value || value->kind != kNumber) return none;
    if (const std::optional<std::int64_t> scaled = value->Scaled(decimals)) return *scaled;
    if (problem && problem->empty())
      *problem = "the number at byte " + std::to_string(value->at) + " is out of range";
    return none;
  }
  // A number of the trace's microseconds, in nanoseconds (further decimals
  // cut). -1 when there is none.
  std::int64_t Nanos(const std::string& key, std::string* problem = nullptr) const {
    return Number(key, 3, -1, problem);
  }
  // An integer, as the bits of an int64 (a fraction cut). 0 when there is none.
  std::uint64_t Integer(const std::string& key, std::string* problem = nullptr) const {
    return static_cast<std::uint64_t>(Number(key, 0, 0, problem));
  }
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

inline const JsonValue* JsonValue::Get(const std::string& key) const {
  for (const JsonMember& member : members)
    if (member.name == key) return &member.value;
  return nullptr;
}

inline std::optional<std::int64_t> JsonValue::Scaled(int decimals) const {
  if (kind != kNumber) return std::nullopt;
  // The reader let through only numbers of JSON's grammar:
  // -?digits(.digits)?([eE][+-]?digits)?
  std::size_t i = 0;
  const bool negative = text[0] == '-';
  if (negative) ++i;
  std::string digits;   // the significant digits, without the point
  long long point = 0;  // how many of them come before the point
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits += text[i];
  point = static_cast<long long>(digits.size());
  if (i < text.size() && text[i] == '.')
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits += text[i];
  long long exponent = 0;
  if (i < text.size()) {
    const bool below = text[++i] == '-';
    if (text[i] == '-' || text[i] == '+') ++i;
    // Beyond this, any digit but 0 makes a number out of range.
    constexpr long long kFar = 1'000'000;
    for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), kFar);
    if (below) exponent = -exponent;
  }
  const std::size_t zeros = digits.find_first_not_of('0');
  if (zeros == std::string::npos) return 0;
  digits.erase(0, zeros);
  point -= static_cast<long long>(zeros);
  // The digits of the whole part of the scaled number; more than 19 do not
  // fit, nor do 19 above the bound.
  const long long whole = point + exponent + decimals;
  if (whole > 19) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (std::size_t d = 0; static_cast<long long>(d) < whole; ++d)
    magnitude = magnitude * 10 + (d < digits.size() ? static_cast<unsigned>(digits[d] - '0') : 0u);
  const std::uint64_t bound =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (magnitude > bound) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : _text(text) {}

  // The value of the whole text; false, with `error` set to where it
  // stopped, when it is not exactly one JSON value.
  bool Parse(JsonValue* out, std::string* error) {
    if (!Value(out, 0) || (Space(), _at != _text.size())) {
      *error = "not JSON at byte " + std::to_string(_at);
      return false;
    }
    return true;
  }

 private:
  // Each step that fails leaves `_at` on the first byte it could not take.
  void Space() {
    while (_at < _text.size() &&
           (_text[_at] == ' ' || _text[_at] == '\n' || _text[_at] == '\t' || _text[_at] == '\r'))
      ++_at;
  }
  bool Eat(char c) {
    Space();
    if (_at < _text.size() && _text[_at] == c) {
      ++_at;
      return true;
    }
    return false;
  }
  bool Digit() const { return _at < _text.size() && _text[_at] >= '0' && _text[_at] <= '9'; }
  // One or more digits.
  bool Digits() {
    if (!Digit()) return false;
    while (Digit()) ++_at;
    return true;
  }
  bool Literal(const char* word, JsonValue::Kind kind, JsonValue* out) {
    const std::string w(word);
    if (_text.compare(_at, w.size(), w) != 0) return false;
    _at += w.size();
    out->kind = kind;
    out->text = w;
    return true;
  }
  // Four hex digits of a \u escape.
  bool Hex4(std::uint32_t* out) {
    *out = 0;
    for (int i = 0; i < 4; ++i, ++_at) {
      if (_at >= _text.size()) return false;
      const char c = _text[_at];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      *out = *out << 4 | static_cast<std::uint32_t>(digit);
    }
    return true;
  }
  static void AppendUtf8(std::uint32_t point, std::string* out) {
    const auto byte = [out](std::uint32_t b) { out->push_back(static_cast<char>(b)); };
    if (point < 0x80) {
      byte(point);
    } else if (point < 0x800) {
      byte(0xc0 | point >> 6);
      byte(0x80 | (point & 0x3f));
    } else if (point < 0x10000) {
      byte(0xe0 | point >> 12);
      byte(0x80 | (point >> 6 & 0x3f));
      byte(0x80 | (point & 0x3f));
    } else {
      byte(0xf0 | point >> 18);
      byte(0x80 | (point >> 12 & 0x3f));
      byte(0x80 | (point >> 6 & 0x3f));
      byte(0x80 | (point & 0x3f));
    }
  }
  // The code point of a \u escape whose "\u" was taken: a pair of
  // surrogates makes one; a surrogate alone stands for U+FFFD.
  bool Escaped(std::uint32_t* point) {
    if (!Hex4(point)) return false;
    if (*point < 0xd800 || *point > 0xdfff) return true;
    std::uint32_t low = 0;
    if (*point <= 0xdbff && _text.compare(_at, 2, "\\u") == 0) {
      const std::size_t back = _at;
      _at += 2;
      if (!Hex4(&low)) return false;
      if (low >= 0xdc00 && low <= 0xdfff) {
        *point = 0x10000 + ((*point - 0xd800) << 10) + (low - 0xdc00);
        return true;
      }
      _at = back;
    }
    *point = 0xfffd;
    return true;
  }
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    for (;;) {
      if (_at >= _text.size()) return false;
      const char c = _text[_at];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out->push_back(c);
        ++_at;
        continue;
      }
      if (++_at >= _text.size()) return false;
      const char e = _text[_at];
      const char* const kFrom = "\"\\/bfnrt";
      const char* const kTo = "\"\\/\b\f\n\r\t";
      if (e == 'u') {
        ++_at;
        std::uint32_t point = 0;
        if (!Escaped(&point)) return false;
        AppendUtf8(point, out);
        continue;
      }
      const std::string_view from(kFrom);
      const std::size_t which = from.find(e);
      if (which == std::string_view::npos) return false;
      out->push_back(kTo[which]);
      ++_at;
    }
    ++_at;
    return true;
  }
  bool Number(JsonValue* out) {
    const std::size_t begin = _at;
    if (_at < _text.size() && _text[_at] == '-') ++_at;
    if (_at < _text.size() && _text[_at] == '0')
      ++_at;
    else if (!Digits())
      return false;
    if (_at < _text.size() && _text[_at] == '.') {
      ++_at;
      if (!Digits()) return false;
    }
    if (_at < _text.size() && (_text[_at] == 'e' || _text[_at] == 'E')) {
      ++_at;
      if (_at < _text.size() && (_text[_at] == '+' || _text[_at] == '-')) ++_at;
      if (!Digits()) return false;
    }
    out->kind = JsonValue::kNumber;
    out->text = _text.substr(begin, _at - begin);
    return true;
  }
  bool Value(JsonValue* out, int depth) {
    Space();
    out->at = _at;
    if (depth > 64 || _at >= _text.size()) return false;
    const char c = _text[_at];
    if (c == '{') {
      ++_at;
      out->kind = JsonValue::kObject;
      if (Eat('}')) return true;
      do {
        std::string key;
        JsonValue value;
        if (!String(&key) || !Eat(':') || !Value(&value, depth + 1)) return false;
        out->members.push_back(JsonMember{std::move(key), std::move(value)});
      } while (Eat(','));
      return Eat('}');
    }
    if (c == '[') {
      ++_at;
      out->kind = JsonValue::kArray;
      if (Eat(']')) return true;
      do {
        JsonValue value;
        if (!Value(&value, depth + 1)) return false;
        out->items.push_back(std::move(value));
      } while (Eat(','));
      return Eat(']');
    }
    if (c == '"') {
      out->kind = JsonValue::kString;
      return String(&out->text);
    }
    if (c == 't') return Literal("true", JsonValue::kBool, out);
    if (c == 'f') return Literal("false", JsonValue::kBool, out);
    if (c == 'n') return Literal("null", JsonValue::kNull, out);
    return Number(out);
  }

  const std::string& _text;
  std::size_t _at = 0;
};
