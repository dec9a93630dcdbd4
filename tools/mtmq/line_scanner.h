// One pass over a journal file's lines, before the library's readers start,
// and the line that holds a given byte.
#pragma once

#include <cstdio>
#include <string>

// What a pass over the whole file learns before the readers start. It keeps
// nothing per line, so that its memory does not grow with the file.
struct Scan {
  long size = 0;
  bool hasState = false;      // a "<STATE " line after the header
  bool hasBBMessage = false;  // a "<MESSAGE classname=... sync=" line after it
  std::string firstRecord;    // the start of the first line after the header
};

// Reads the whole file once for the element lines that tell the two
// journals apart (only the lines that start at or after `bodyStart`, the
// end of the header). False on a read error.
bool ScanFile(std::FILE* in, long bodyStart, Scan& scan);

// The 1-based line that holds the byte at `offset`, counted afresh: only a
// fault or a cut needs it, once per file. The stream's position is kept.
long LineOf(std::FILE* in, long offset);
