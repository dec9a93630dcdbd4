// The capture directory of `mtmq run`.
#include "run_capture.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "mtmq.h"
#include "output_file.h"
#include "session.h"

namespace {

// The files that a capture into `dir` and its replay write.
std::vector<std::string> CaptureFiles(const std::string& dir) {
  // The room check and the removal both walk this list, so a file that a capture starts to write
  // must be added here too, or its old copy is neither counted as room nor removed.
  return {dir + "/BBRecord.xml",      dir + "/ThrMsgRecord.xml", ManifestPath(dir),
          ManifestTemporaryPath(dir), dir + "/trace.log",        dir + "/replay-trace.log"};
}

}  // namespace

std::string CaptureDoesNotFit(const std::string& dir, long thread, long backbone) {
  // For 1,000 thread and 10 backbone messages this is 207,000 + 7,060 = 214,060 bytes.
  const long needed = thread * kThreadMessageBytes + backbone * kBackBoneMessageBytes;
  long room = -1;
  if (const char* fake = std::getenv("MTMQ_TEST_FREE_BYTES")) {
    room = std::atol(fake);
  } else {
    const std::string parent = std::filesystem::path(dir).parent_path().string();
    struct statvfs fs {};
    // The parent is asked only when the directory does not exist yet; a bare name such as "cap"
    // has an empty parent, which means ".". The product is capped at the largest long, so that the
    // cast cannot turn it negative.
    if (statvfs(dir.c_str(), &fs) == 0 ||
        (errno == ENOENT && statvfs(parent.empty() ? "." : parent.c_str(), &fs) == 0))
      room = static_cast<long>(
          std::min<unsigned long long>(static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize,
                                       std::numeric_limits<long>::max()));
  }
  // This must come before the file sizes are added, or -1 plus an old file's size would pass for a
  // known room.
  if (room < 0) return {};
  for (const std::string& path : CaptureFiles(dir)) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) room += st.st_size;
  }
  if (needed <= room) return {};
  return "the capture needs about " + Count(needed) + " bytes and only " + Count(room) +
         " are free for it in '" + dir + "' (see mtmq run --help)";
}

std::string MakeCaptureDirectory(const std::string& dir) {
  // Only the last part of the path is made: a missing parent fails here with ENOENT.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)  // an existing directory is fine
    return "cannot make capture directory '" + dir + "': " + std::strerror(errno);
  struct stat st {};
  // Keeps the error number of the check that failed. A plain file passes stat without an error, so
  // ENOTDIR is set by hand.
  int unusable = 0;
  if (stat(dir.c_str(), &st) != 0)
    unusable = errno;
  else if (!S_ISDIR(st.st_mode))
    unusable = ENOTDIR;
  else if (access(dir.c_str(), W_OK) != 0)
    unusable = errno;
  if (unusable != 0)
    return "cannot write to capture directory '" + dir + "': " + std::strerror(unusable);
  return {};
}

std::string RemoveEarlierCapture(const std::string& dir, std::string& removed) {
  for (const std::string& path : CaptureFiles(dir)) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The first failure ends the removal; the files already gone stay listed in `removed`.
    if (unlink(path.c_str()) != 0)
      return "cannot remove " + path + ", left by an earlier capture: " + std::strerror(errno);
    removed += (removed.empty() ? "" : ", ") + std::filesystem::path(path).filename().string();
  }
  return {};
}

std::string JournalShortfall(const std::string& path, long expected, const char* what) {
  struct stat st {};
  // The library refuses to write through a link, which would be read here.
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return path + ": " + OutputError(path, ELOOP);
  // A capture that sent nothing may have left no journal at all. With messages expected, a missing
  // file goes on to CheckJournal.
  if (expected == 0 && stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  const JournalReport report = CheckJournal(path);
  if (!report.problem.empty()) return report.problem;
  // The count is compared before the closing line, so a journal that lacks both is reported by its
  // count.
  if (report.messages != expected)
    return path + " holds " + Count(report.messages) + " of the " + Count(expected) + " " + what;
  if (!report.closed) return path + " lacks its closing line";
  return {};
}

std::string TraceFault(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // A trace that cannot be opened yields no lines and so gives the empty text, like one without a
  // fault.
  while (std::getline(in, line))
    if (line.find(" error : ") != std::string::npos) {
      line.erase(line.find_last_not_of(' ') + 1);
      return path + ": " + line;
    }
  return {};
}
