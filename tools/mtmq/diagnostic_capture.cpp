// The library's diagnostic lines caught for one call or for a whole run.
#include "diagnostic_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include "QELDiagnostics.h"
#include "output_file.h"

namespace {

void AppendLine(int /*stream*/, const char* line, void* data) {
  auto* text = static_cast<std::string*>(data);
  *text += line;
  *text += '\n';
}

void WriteLine(int /*stream*/, const char* line, void* data) {
  auto* file = static_cast<std::FILE*>(data);
  std::fputs(line, file);
  std::fputc('\n', file);
  // Flushed per line, so a line survives a later crash and a failed write sets the stream's error
  // flag at once, for Lost() to find.
  std::fflush(file);
}

}  // namespace

std::string ErrorCapture::Run(const std::function<void()>& call) {
  std::string text;
  QELSetDiagnosticHandler(AppendLine, &text);
  call();
  // The handler points at the local `text`, so it is removed before that goes away.
  QELSetDiagnosticHandler(nullptr, nullptr);
  return text;
}

TraceRedirect::TraceRedirect(const std::string& path) {
  const int fd = OpenOutput(path, O_TRUNC, _error);
  if (fd < 0) return;
  _file = ::fdopen(fd, "w");
  if (!_file) {
    ::close(fd);
    _error = OutputError(path, errno);
    return;
  }
  QELSetDiagnosticHandler(WriteLine, _file);
}

TraceRedirect::~TraceRedirect() {
  if (!_file) return;
  // Removed before the close, since WriteLine would otherwise use a closed stream.
  QELSetDiagnosticHandler(nullptr, nullptr);
  std::fclose(_file);
}

bool TraceRedirect::Lost() const {
  // The error flag stays set, so one failed line anywhere in the run is enough.
  return _file && std::ferror(_file) != 0;
}
