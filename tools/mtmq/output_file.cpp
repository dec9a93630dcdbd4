// Opening the files that mtmq writes, never through a symbolic link.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int OpenOutput(const std::string& path, int flags, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0644);
  if (fd < 0) error = OutputError(path, errno);
  return fd;
}

std::string OutputError(const std::string& path, int error) {
  // O_NOFOLLOW gives ELOOP for a link, O_EXCL EEXIST: the name says which.
  struct stat st {};
  if ((error == ELOOP || error == EEXIST) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return "it is a symbolic link, which mtmq does not write through";
  return std::strerror(error);
}

int WriteAll(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n > 0)
      done += static_cast<std::size_t>(n);
    else if (n == 0 || errno != EINTR)
      return n == 0 ? EIO : errno;
  }
  return 0;
}
