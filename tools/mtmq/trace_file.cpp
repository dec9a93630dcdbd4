// A trace file read with nlohmann's SAX parser. Only the members mtmq
// reads are kept, so a trace takes far less memory than its DOM would, and
// any depth of nesting costs nothing past the levels a trace has. A
// fraction keeps its text, from which the nanoseconds are taken exactly,
// and a number's byte is found from how far the parser has read.
#include "trace_file.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace {

// `text`, a number as JSON writes it, times 10 to the power `decimals`,
// cut toward zero, exactly; none when that does not fit in 64 bits.
std::optional<std::int64_t> Scaled(std::string_view text, int decimals) {
  // The parser let through only numbers of JSON's grammar:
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

// The bytes of the text as the parser reads them, one at a time, each
// step moving `furthest` on: how far the parser has read, which places a
// number it hands over. The parser copies its iterators, which share it.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** furthest) : _at(at), _furthest(furthest) {}
  reference operator*() const { return *_at; }
  CountingIterator& operator++() {
    *_furthest = std::max(*_furthest, ++_at);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return _at == other._at; }

 private:
  const char* _at;
  const char** _furthest;
};

using Json = nlohmann::json;

// Where the reader is: which object or array holds the next value. Only
// the levels of a trace are told apart; any deeper is skipped.
enum class Level { kRoot, kTop, kEvents, kEvent, kArgs, kOtherData, kSkipped };

class TraceHandler : public nlohmann::json_sax<Json> {
 public:
  TraceHandler(const std::string& text, const char* const* furthest, Trace* out)
      : _text(text), _furthest(furthest), _out(out) {}

  const std::string& Problem() const { return _problem; }
  bool SawEvents() const { return _sawEvents; }

  bool null() override { return true; }
  bool boolean(bool /*value*/) override { return true; }
  bool number_integer(number_integer_t value) override { return Number(std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override { return Number(std::to_string(value)); }
  bool number_float(number_float_t /*value*/, const string_t& text) override {
    return Number(text);
  }
  bool string(string_t& value) override {
    if (std::string* member = StringMember()) *member = std::move(value);
    return true;
  }
  bool binary(binary_t& /*value*/) override { return true; }
  bool key(string_t& name) override {
    _key = name;
    return true;
  }
  bool start_object(std::size_t /*elements*/) override { return Enter(false); }
  bool start_array(std::size_t /*elements*/) override { return Enter(true); }
  bool end_object() override { return Leave(); }
  bool end_array() override { return Leave(); }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::json::exception& error) override {
    // The position counts the bytes read, the one that failed included;
    // a number too large for a double fails after it was read whole.
    if (error.id == 406)
      _problem =
          "the number at byte " + std::to_string(position - token.size()) + " is out of range";
    else
      _problem = "not JSON at byte " + std::to_string(position - 1);
    return false;
  }

 private:
  Level Current() const { return _levels.empty() ? Level::kRoot : _levels.back(); }

  // An object or array begins, inside the current level under `_key`.
  bool Enter(bool array) {
    Level next = Level::kSkipped;
    switch (Current()) {
      case Level::kRoot:
        next = array ? Level::kSkipped : Level::kTop;
        break;
      case Level::kTop:
        if (array && _key == "traceEvents") next = Level::kEvents;
        if (!array && _key == "otherData") next = Level::kOtherData;
        break;
      case Level::kEvents:
        if (!array) {
          next = Level::kEvent;
          _out->events.emplace_back();
        }
        break;
      case Level::kEvent:
        if (!array && _key == "args") next = Level::kArgs;
        break;
      default:
        break;
    }
    if (next == Level::kEvents) _sawEvents = true;
    // Below a skipped level every level is skipped: a count of them will do.
    if (Current() == Level::kSkipped)
      ++_skippedBelow;
    else
      _levels.push_back(next);
    return true;
  }
  bool Leave() {
    if (_skippedBelow > 0)
      --_skippedBelow;
    else
      _levels.pop_back();
    return true;
  }

  // The member of the event being read that the string under `_key` goes
  // to, or null when it is not one read.
  std::string* StringMember() {
    if (Current() == Level::kArgs && _key == "name") return &_out->events.back().argName;
    if (Current() != Level::kEvent) return nullptr;
    TraceEvent& e = _out->events.back();
    if (_key == "ph") return &e.ph;
    if (_key == "cat") return &e.cat;
    if (_key == "name") return &e.name;
    return nullptr;
  }

  // A number under `_key`, written `text`: stored, scaled, where it is read.
  bool Number(const std::string& text) {
    std::int64_t* member = nullptr;
    int decimals = 0;
    if (Current() == Level::kOtherData && _key == "dropped_events") {
      member = &_out->dropped;
    } else if (Current() == Level::kArgs && _key == "value") {
      member = &_out->events.back().argValue;
    } else if (Current() == Level::kEvent) {
      TraceEvent& e = _out->events.back();
      if (_key == "tid") member = &e.tid;
      if (_key == "ts" || _key == "dur") {
        member = _key == "ts" ? &e.ts : &e.dur;
        decimals = 3;
      }
      if (_key == "id") {
        const std::optional<std::int64_t> id = Scaled(text, 0);
        e.id = static_cast<std::uint64_t>(id.value_or(0));
        return id || OutOfRange(text);
      }
    }
    if (!member) return true;
    const std::optional<std::int64_t> value = Scaled(text, decimals);
    if (value) *member = *value;
    return value || OutOfRange(text);
  }
  // Says where the number `text`, just read, is; gives false, which stops
  // the parser. It has read the number and at most one byte past it, which
  // cannot be one of a number: the last place the number's text fits in
  // what was read is the number itself.
  bool OutOfRange(const std::string& text) {
    const auto read = static_cast<std::size_t>(*_furthest - _text.data());
    _problem = "the number at byte " + std::to_string(_text.rfind(text, read - text.size())) +
               " is out of range";
    return false;
  }

  const std::string& _text;
  const char* const* _furthest;
  Trace* _out;
  std::vector<Level> _levels;
  std::size_t _skippedBelow = 0;
  std::string _key;
  std::string _problem;
  bool _sawEvents = false;
};

}  // namespace

std::string ReadTrace(const std::string& text, Trace* out) {
  const char* furthest = text.data();
  TraceHandler handler(text, &furthest, out);
  const CountingIterator begin(text.data(), &furthest);
  const CountingIterator end(text.data() + text.size(), &furthest);
  if (!Json::sax_parse(begin, end, &handler)) return handler.Problem();
  if (!handler.SawEvents()) return "no traceEvents array";
  for (const TraceEvent& e : out->events)
    if (e.ph == "M" && e.name == "thread_name" && e.argName == "main") out->mainTid = e.tid;
  return {};
}

std::map<std::string, std::vector<std::int64_t>> FlowLatencies(const Trace& trace) {
  struct Ends {
    std::int64_t start = -1, end = -1;
    std::string path;
  };
  std::map<std::uint64_t, Ends> flows;
  for (const TraceEvent& e : trace.events) {
    if (e.ph != "s" && e.ph != "f") continue;
    Ends& flow = flows[e.id];
    flow.path = e.name;
    (e.ph == "s" ? flow.start : flow.end) = e.ts;
  }
  std::map<std::string, std::vector<std::int64_t>> latencies;
  for (const auto& [id, flow] : flows)
    if (flow.start >= 0 && flow.end >= 0) latencies[flow.path].push_back(flow.end - flow.start);
  for (auto& [path, values] : latencies) std::sort(values.begin(), values.end());
  return latencies;
}
