// What `mtmq journal check` prints, and the parts the other printers share.
#include "journal_check.h"

#include <cstdio>

#include "escape.h"
#include "session.h"

// Turns the outcome of a finished read into sentences or JSON fields. PrintCheck joins the pieces:
// JsonHead opens an object and leaves it open, FaultJson or ClosingJson adds fields that bring
// their own leading comma, and the printer adds the last brace. A fault takes the place of the
// ending, so a journal reports one or the other.
std::string Plural(long count, const char* noun) {
  return Count(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string FaultText(Kind kind, const Fault& fault) {
  std::string text = "line " + std::to_string(fault.line) + ": ";
  if (fault.record > 0) {
    text += (kind == Kind::kThrMsgRecord ? "state " : "message ") + std::to_string(fault.record);
    if (fault.recordLine != fault.line)
      text += " (from line " + std::to_string(fault.recordLine) + ")";
    text += ": ";
  }
  return text + fault.error;
}

std::string FaultJson(Kind kind, const Fault& fault) {
  std::string text = ",\"line\":" + std::to_string(fault.line);
  if (fault.record > 0)
    text += ",\"record_line\":" + std::to_string(fault.recordLine) + "," +
            (kind == Kind::kThrMsgRecord ? "\"state\":" : "\"message\":") +
            std::to_string(fault.record);
  return text + ",\"error\":" + JsonString(fault.error);
}

std::string Closing(const Outcome& out) {
  if (out.closed) return "closed";
  if (out.cutLine == 0) return "not closed";
  // Stays "the header" when no record was read before the cut, and for the kind kEmpty, which has
  // no records to count.
  std::string after = "the header";
  if (out.kind == Kind::kThrMsgRecord && out.states > 0)
    after = "state " + std::to_string(out.states);
  else if (out.kind == Kind::kBBRecord && out.messages > 0)
    after = "message " + std::to_string(out.messages);
  return "cut short after " + after + " (line " + std::to_string(out.cutLine) + ")";
}

std::string ClosingJson(const Outcome& out) {
  std::string text = std::string(",\"closed\":") + (out.closed ? "true" : "false");
  if (out.cutLine > 0) text += ",\"cut_after_line\":" + std::to_string(out.cutLine);
  return text;
}

std::string JsonHead(const std::string& path, const Outcome& out) {
  // Only a fault makes "ok" false; a journal cut short still counts as ok.
  return "{\"file\":" + JsonString(path) + ",\"journal\":\"" + KindName(out.kind) +
         "\",\"ok\":" + (out.fault ? "false" : "true");
}

void PrintCheck(const std::string& path, const Outcome& out, bool json) {
  const bool thr = out.kind == Kind::kThrMsgRecord;
  if (json) {
    std::string line = JsonHead(path, out);
    if (thr) line += ",\"states\":" + std::to_string(out.states);
    line += ",\"messages\":" + std::to_string(out.messages) +
            (out.fault ? FaultJson(out.kind, *out.fault) : ClosingJson(out));
    std::puts((line + "}").c_str());
    return;
  }
  // Here the fault is the result asked for, so it goes to standard output.
  if (out.fault) {
    std::printf("fault: %s\n", FaultText(out.kind, *out.fault).c_str());
    return;
  }
  std::string line = "ok: " + std::string(KindName(out.kind)) + " journal, ";
  if (thr) line += Plural(out.states, "state") + ", ";
  std::puts((line + Plural(out.messages, "message") + ", " + Closing(out)).c_str());
}
