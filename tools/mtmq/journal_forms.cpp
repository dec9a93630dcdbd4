// The forms of the lines of a journal's records, and which may follow which.
#include "journal_forms.h"

#include <cstddef>
#include <utility>

namespace {

// Whether `line` has the form of `pattern`, in which %s stands for a run of
// non-blank characters, %d for a decimal number, %u for one that is not 0
// and %h for any number of bytes written as two hex digits and a blank.
// With `prefix`, a line that stops anywhere along the form also has it.
bool HasForm(std::string_view pattern, std::string_view line, bool prefix) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  for (std::size_t j = 0; j < pattern.size(); ++j) {
    if (i == line.size()) return prefix;
    if (pattern[j] != '%') {
      if (line[i++] != pattern[j]) return false;
      continue;
    }
    const char conversion = pattern[++j];
    const std::size_t first = i;
    if (conversion == 's') {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i == first) return false;
    } else if (conversion == 'h') {
      while (i < line.size() && hex(line[i])) {
        for (int k = 0; k < 2; ++k, ++i)
          if (i == line.size() || !hex(line[i])) return prefix && i == line.size();
        if (i == line.size()) return prefix;
        if (line[i++] != ' ') return false;
      }
    } else {
      if (conversion == 'd' && line[i] == '-') ++i;
      const std::size_t digits = i;
      while (i < line.size() && digit(line[i])) ++i;
      // Ten digits at most: the fields are 32-bit numbers.
      if (i - digits > 10) return false;
      if (i == line.size()) return prefix;
      if (i == digits) return false;
      if (conversion == 'u' &&
          line.substr(digits, i - digits).find_first_not_of('0') == std::string_view::npos)
        return false;
    }
  }
  return i == line.size();
}

// The lines of the records of each journal, and which may follow which.
enum class Form { kBBMessage, kThrMessage, kState, kContent, kMessageEnd, kStateEnd, kNone };

const char* Pattern(Form form) {
  switch (form) {
    case Form::kBBMessage:
      return "<MESSAGE classname=\"%s \" sync=\"%d\" size=\"%u\" >";
    case Form::kThrMessage:
      return "<MESSAGE classname=\"%s \" loadname=\"%s \" size=\"%u\" version=\"%d\" >";
    case Form::kState:
      return "<STATE qName=\"%s \"  nb_elem=\"%u\" >";
    case Form::kContent:
      return "<CONTENT  mess=\"%h\" />";
    case Form::kMessageEnd:
      return "</MESSAGE>";
    case Form::kStateEnd:
      return "</STATE>";
    case Form::kNone:
      break;
  }
  return "";
}

// The forms the line after one of `form` may have; the second is kNone
// when only one may follow.
std::pair<Form, Form> Next(Kind kind, Form form) {
  switch (form) {
    case Form::kBBMessage:
    case Form::kThrMessage:
      return {Form::kContent, Form::kNone};
    case Form::kContent:
      return {Form::kMessageEnd, Form::kNone};
    case Form::kState:
      return {Form::kThrMessage, Form::kStateEnd};
    case Form::kMessageEnd:
      return kind == Kind::kThrMsgRecord ? std::pair{Form::kThrMessage, Form::kStateEnd}
                                         : std::pair{Form::kNone, Form::kNone};
    default:
      return {Form::kNone, Form::kNone};
  }
}

}  // namespace

bool BeginsARecord(Kind kind, std::string_view tail) {
  std::pair<Form, Form> allowed{kind == Kind::kThrMsgRecord ? Form::kState : Form::kBBMessage,
                                Form::kNone};
  while (!tail.empty()) {
    const std::size_t end = tail.find('\n');
    const bool whole = end != std::string_view::npos;
    std::string_view line = tail.substr(0, end);
    tail = whole ? tail.substr(end + 1) : std::string_view{};
    if (whole && line.ends_with('\r')) line.remove_suffix(1);
    Form form = Form::kNone;
    for (const Form candidate : {allowed.first, allowed.second})
      if (candidate != Form::kNone && HasForm(Pattern(candidate), line, !whole)) form = candidate;
    if (form == Form::kNone) return false;
    allowed = Next(kind, form);
  }
  return true;
}
