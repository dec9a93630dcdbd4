// What `mtmq journal check` prints, and the parts of it that the other
// printers and the run's read-back share: a fault, how the journal ends,
// and the head of a file's JSON object.
#pragma once

#include <string>

#include "journal_reader.h"

// "3 messages", "1 state".
std::string Plural(long count, const char* noun);

// "line 8: message 3 (from line 7): <the reader's text>"
std::string FaultText(Kind kind, const Fault& fault);
// The fault's fields of a JSON object, from the comma that precedes them.
std::string FaultJson(Kind kind, const Fault& fault);

// How the journal ends: "closed", "not closed" (a capture that was stopped
// after a whole record) or "cut short after state 4 (line 31)" (one that
// stopped inside a record).
std::string Closing(const Outcome& out);
// The end's fields of a JSON object, from the comma that precedes them.
std::string ClosingJson(const Outcome& out);

// The head of a file's JSON object: its name, journal and soundness.
std::string JsonHead(const std::string& path, const Outcome& out);

// "ok" with the counts and the end, or the fault; with `json`, the file's object.
void PrintCheck(const std::string& path, const Outcome& out, bool json);
