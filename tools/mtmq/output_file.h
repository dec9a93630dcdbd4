// Opening the files that mtmq writes, never through a symbolic link.
#pragma once

#include <string>

// Opens `path` for writing, creating it with mode 0644 (less the umask)
// and with `flags` added: O_TRUNC for a file that is written anew, O_EXCL
// for a temporary file, which must not be there already. A symbolic link
// in the last component is never followed: in a directory that others can
// write, a link planted under the name would send the writes, or the
// creation, where it points. Gives the descriptor, closed on exec, or -1
// with the reason in `error`.
int OpenOutput(const std::string& path, int flags, std::string& error);

// Why `path` could not be opened for writing, from the open's errno: the
// system's reason, or that a symbolic link stands under the name.
std::string OutputError(const std::string& path, int error);

// Writes `text` whole at the start of the file open at `fd`, over what is
// there. Gives 0, or the errno of the write that failed (EIO for one that
// wrote nothing).
int WriteAll(int fd, const std::string& text);
