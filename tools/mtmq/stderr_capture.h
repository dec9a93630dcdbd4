// Standard error (descriptor 2) pointed at a file: for one call, to catch
// what a journal reader prints, or for a whole run, to keep the library's
// record traces apart from mtmq's own lines.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

// Descriptor 2 moved to another file and, at the latest when the object
// goes, back; the original is kept open in between. Standard error's
// buffer is written out before each move, to where it was meant to go.
class StderrSwitch {
 public:
  StderrSwitch();
  StderrSwitch(const StderrSwitch&) = delete;
  StderrSwitch& operator=(const StderrSwitch&) = delete;
  ~StderrSwitch();

  // The descriptor standard error had; -1 when it could not be kept.
  int Saved() const { return _saved; }
  // Points descriptor 2 at `fd`; false when that fails.
  bool To(int fd);
  // Points descriptor 2 back where it was, after a move.
  void Back();

 private:
  int _saved;
  bool _moved = false;
};

// Runs a reader's call with descriptor 2 on a temporary file, so that the
// reader's error text can be reported with the fault it belongs to.
class ErrorCapture {
 public:
  ErrorCapture();
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;
  ~ErrorCapture();

  // Gives what `call` printed on standard error. Without a temporary file
  // the text goes where standard error goes, and nothing is given.
  std::string Run(const std::function<void()>& call);

 private:
  std::FILE* _file;
  StderrSwitch _stderr;
  bool _used = false;  // the file holds text from an earlier call
};

// Sends the library's record traces (standard error) to a file for the
// life of the object, keeping the console for mtmq's own lines. The file
// is written anew, never through a symbolic link (OpenOutput).
class TraceRedirect {
 public:
  explicit TraceRedirect(const std::string& path);
  TraceRedirect(const TraceRedirect&) = delete;
  TraceRedirect& operator=(const TraceRedirect&) = delete;
  ~TraceRedirect();
  std::FILE* Console();
  // Why the file could not be opened; empty when the traces go there.
  const std::string& Error() const { return _error; }

 private:
  std::string _error;
  StderrSwitch _stderr;
  std::FILE* _consoleFile = nullptr;
};
