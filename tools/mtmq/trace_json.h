// A strict reader of JSON, for traces: it parses the whole text or says
// where it stopped, and keeps numbers' text so that timestamps compare
// exactly. Used by `mtmq trace` and by the tests that read traces back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct JsonMember;

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  std::string text;  // a string's value, a number's or a literal's text
  std::vector<JsonValue> items;
  // A vector of a type not yet complete: std::pair would need JsonValue
  // whole here, a struct declared ahead does not.
  std::vector<JsonMember> members;

  const JsonValue* Get(const std::string& key) const;
  std::string String(const std::string& key) const {
    const JsonValue* value = Get(key);
    return value && value->kind == kString ? value->text : std::string();
  }
  // A number of the trace's microseconds with up to three decimals, in
  // nanoseconds; an integer as it is. -1 when there is none.
  std::int64_t Nanos(const std::string& key) const {
    const JsonValue* value = Get(key);
    if (!value || value->kind != kNumber) return -1;
    const std::size_t dot = value->text.find('.');
    if (dot == std::string::npos) return std::stoll(value->text) * 1000;
    std::string decimals = value->text.substr(dot + 1);
    decimals.resize(3, '0');
    return std::stoll(value->text.substr(0, dot)) * 1000 + std::stoll(decimals.substr(0, 3));
  }
  std::uint64_t Integer(const std::string& key) const {
    const JsonValue* value = Get(key);
    return value && value->kind == kNumber ? std::stoull(value->text) : 0;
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

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : _text(text) {}

  // The value of the whole text; false, with `error` set, when it is not
  // exactly one JSON value.
  bool Parse(JsonValue* out, std::string* error) {
    if (!Value(out, 0) || (Space(), _at != _text.size())) {
      *error = "not JSON at byte " + std::to_string(_at);
      return false;
    }
    return true;
  }

 private:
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
  bool Literal(const char* word, JsonValue::Kind kind, JsonValue* out) {
    const std::string w(word);
    if (_text.compare(_at, w.size(), w) != 0) return false;
    _at += w.size();
    out->kind = kind;
    out->text = w;
    return true;
  }
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    while (_at < _text.size() && _text[_at] != '"') {
      char c = _text[_at++];
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (_at >= _text.size()) return false;
        c = _text[_at++];
        if (c == 'u') {
          if (_at + 4 > _text.size()) return false;
          c = static_cast<char>(std::stoi(_text.substr(_at, 4), nullptr, 16));
          _at += 4;
        } else if (c == 'n') {
          c = '\n';
        } else if (c != '"' && c != '\\' && c != '/') {
          return false;
        }
      }
      out->push_back(c);
    }
    return Eat('"');
  }
  bool Number(JsonValue* out) {
    const std::size_t begin = _at;
    if (_at < _text.size() && _text[_at] == '-') ++_at;
    while (_at < _text.size() && ((_text[_at] >= '0' && _text[_at] <= '9') || _text[_at] == '.' ||
                                  _text[_at] == 'e' || _text[_at] == 'E' || _text[_at] == '+'))
      ++_at;
    out->kind = JsonValue::kNumber;
    out->text = _text.substr(begin, _at - begin);
    return _at > begin && out->text != "-";
  }
  bool Value(JsonValue* out, int depth) {
    if (depth > 64) return false;
    Space();
    if (_at >= _text.size()) return false;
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
