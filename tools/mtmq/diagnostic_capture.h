// The library's diagnostic lines caught through its handler: for one call,
// to catch what a journal reader says, or for a whole run, to keep the
// library's record traces in a file apart from mtmq's own lines.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

// Runs a reader's call with the library's lines caught, so that the
// reader's error text can be reported with the fault it belongs to.
// Main thread only, as the readers are.
class ErrorCapture {
 public:
  // Gives what `call` would have printed on standard error, each line with
  // its newline.
  std::string Run(const std::function<void()>& call);
};

// Sends the library's lines (its record traces) to a file for the life of
// the object, while mtmq's own lines go to standard error. The file is
// written anew, never through a symbolic link (OpenOutput).
class TraceRedirect {
 public:
  explicit TraceRedirect(const std::string& path);
  TraceRedirect(const TraceRedirect&) = delete;
  TraceRedirect& operator=(const TraceRedirect&) = delete;
  ~TraceRedirect();
  // Why the file could not be opened; empty when the traces go there.
  const std::string& Error() const { return _error; }
  // Whether a line could not be written whole to the file.
  bool Lost() const;

 private:
  std::string _error;
  std::FILE* _file = nullptr;
};
