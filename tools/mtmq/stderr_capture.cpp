// Standard error pointed at a file for one call or for a whole run.
#include "stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include "output_file.h"

StderrSwitch::StderrSwitch() : _saved(::dup(STDERR_FILENO)) {}

StderrSwitch::~StderrSwitch() {
  Back();
  if (_saved >= 0) ::close(_saved);
}

bool StderrSwitch::To(int fd) {
  std::fflush(stderr);
  _moved = ::dup2(fd, STDERR_FILENO) >= 0;
  return _moved;
}

void StderrSwitch::Back() {
  if (!_moved) return;
  std::fflush(stderr);
  ::dup2(_saved, STDERR_FILENO);
  _moved = false;
}

ErrorCapture::ErrorCapture() : _file(std::tmpfile()) {}

ErrorCapture::~ErrorCapture() {
  if (_file) std::fclose(_file);
}

std::string ErrorCapture::Run(const std::function<void()>& call) {
  const int fd = _file ? ::fileno(_file) : -1;
  // The file stays empty while the readers succeed, as they print nothing
  // then: it is emptied only after a call that printed.
  if (fd < 0 || _stderr.Saved() < 0 ||
      (_used && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)) || !_stderr.To(fd)) {
    call();
    return {};
  }
  call();
  _stderr.Back();
  // Descriptor 2 shared the file's offset: it tells how much was printed.
  const off_t printed = ::lseek(fd, 0, SEEK_CUR);
  _used = printed != 0;
  std::string text;
  if (printed <= 0 || ::lseek(fd, 0, SEEK_SET) != 0) return text;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

TraceRedirect::TraceRedirect(const std::string& path) {
  const int fd = OpenOutput(path, O_TRUNC, _error);
  if (fd < 0) return;
  _stderr.To(fd);
  ::close(fd);
}

TraceRedirect::~TraceRedirect() {
  if (_consoleFile) std::fclose(_consoleFile);
}

std::FILE* TraceRedirect::Console() {
  if (!_consoleFile) _consoleFile = ::fdopen(::dup(_stderr.Saved()), "w");
  return _consoleFile ? _consoleFile : stderr;
}
