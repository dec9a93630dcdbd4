// The one place that reads glibc's FILE internals: a stream's read buffer,
// its end-of-file indicator and the way it was opened.
#pragma once

#include <stdio_ext.h>

#include <cstdio>

#if !defined(__GLIBC__)
#error "QELGlibcStream reads glibc's FILE fields"
#endif

// A stdio stream seen through the read pointers that glibc's getc_unlocked
// reads and moves, so that a reader that moves them leaves the stream
// exactly where reading character by character would. It holds only the
// stream, so it costs nothing to make, and owns nothing. While one reads a
// stream, nothing else reads it; main thread only, like every journal read.
class QELGlibcStream {
 public:
  explicit QELGlibcStream(std::FILE* stream) : _stream(stream) {}

  // The first character of the buffer not yet read, and the end of those
  // the buffer holds; equal when it holds none.
  const char* Next() const { return _stream->_IO_read_ptr; }
  const char* End() const { return _stream->_IO_read_end; }
  // Reads the characters before `next`, which lies between Next() and
  // End().
  void TakeUpTo(const char* next) { _stream->_IO_read_ptr += next - Next(); }
  // Fills the stream's empty buffer; gives its first character, left
  // unread, or EOF, where it sets the end-of-file indicator as a read
  // there does.
  int Refill() {
    // getc_unlocked fills the buffer and takes its first character, which
    // then is the one before the read pointer: step back over it.
    const int c = getc_unlocked(_stream);
    if (c != EOF) --_stream->_IO_read_ptr;
    return c;
  }
  // The end-of-file indicator reads as clear from here on; the error
  // indicator stays as it is.
  void ForgetEnd() { _stream->_flags &= ~_IO_EOF_SEEN; }

  // Whether the stream was opened for reading, and for writing.
  bool Reads() const { return __freadable(_stream) != 0; }
  bool Writes() const { return __fwritable(_stream) != 0; }

 private:
  std::FILE* _stream;
};
