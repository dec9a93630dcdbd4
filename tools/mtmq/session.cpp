// What mtmq's run and replay share, and the end of every command's output.
#include "session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "mtmq.h"
#include "output_file.h"

// Lays the message out as producer at byte 0, seq at 4 and sentNs at 8, in the machine's own byte
// order. FromBuffer reads the same offsets, so the two must change together. The buffer comes from
// malloc and no pointer to it is kept here.
int MtmqMessage::StreamToBuffer(char** buffer, std::uint32_t* size) const {
  if (!buffer || !size) return -1;
  *buffer = static_cast<char*>(std::malloc(kWireSize));
  if (!*buffer) return -1;
  std::memcpy(*buffer, &producer, 4);
  std::memcpy(*buffer + 4, &seq, 4);
  std::memcpy(*buffer + 8, &sentNs, 8);
  *size = kWireSize;
  return 0;
}

QELThrMessage* MtmqMessage::FromBuffer(const char* /*loadName*/, const char* data,
                                       std::int32_t size, unsigned short /*version*/) {
  // Only a buffer of exactly 16 bytes is taken; the version plays no part.
  if (!data || size != static_cast<std::int32_t>(kWireSize)) return nullptr;
  std::uint32_t producer = 0;
  std::uint32_t seq = 0;
  std::int64_t sentNs = 0;
  // Copied rather than read through a cast pointer, as `data` need not be aligned for these types.
  std::memcpy(&producer, data, 4);
  std::memcpy(&seq, data + 4, 4);
  std::memcpy(&sentNs, data + 8, 8);
  return new MtmqMessage(producer, seq, sentNs);
}

std::vector<char> BackBonePayload(std::uint32_t seq) {
  // The length cycles with the number: 20 bytes for seq 0, 259 for seq 239, and 20 again for seq
  // 240.
  std::vector<char> bytes(4 + 16 + seq % 240);
  std::memcpy(bytes.data(), &seq, 4);
  // The generator starts from `seq` alone, so the same number gives the same bytes each time. The
  // + 1 gives seq 0 a start of 1: from zero, the shifts and XORs below would yield only zeros.
  std::uint32_t x = seq * 2654435761U + 1;
  for (std::size_t i = 4; i < bytes.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x);
  }
  return bytes;
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Checksum::Add(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  // The state carries over between calls, so data added in pieces gives the same value as the same
  // bytes added at once.
  for (std::size_t i = 0; i < size; ++i) {
    _h ^= p[i];
    _h *= 0x100000001b3ULL;
  }
}

std::string ManifestPath(const std::string& dir) {
  return dir + "/mtmq-manifest.txt";
}

std::string ManifestTemporaryPath(const std::string& dir) {
  // It lies in the same directory as the manifest, so the rename stays within one file system and
  // replaces the old manifest in one step.
  return ManifestPath(dir) + ".tmp";
}

namespace {

// Far more than a manifest's few hundred bytes.
constexpr off_t kManifestRoom = 4096;

std::string ManifestText(const Manifest& manifest) {
  std::string text;
  // ReadManifest splits at white space, so a key or a value must be one word and not empty;
  // otherwise the pairs after it are read wrongly.
  for (const auto& [key, value] : manifest) text += key + " " + value + "\n";
  return text;
}

}  // namespace

ManifestFile::~ManifestFile() {
  // Write takes the descriptor out of _room, so after a write there is nothing to remove here.
  if (_room < 0) return;
  ::close(_room);
  ::unlink(ManifestTemporaryPath(_dir).c_str());
}

std::string ManifestFile::KeepRoom() {
  const std::string temporary = ManifestTemporaryPath(_dir);
  std::string error;
  const int fd = OpenOutput(temporary, O_EXCL, error);
  if (fd < 0) return "cannot write " + temporary + ": " + error;
  // posix_fallocate returns its error number and does not set errno, hence `taken` in the message.
  if (const int taken = ::posix_fallocate(fd, 0, kManifestRoom); taken != 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return "cannot write " + temporary + ": " + std::strerror(taken);
  }
  _room = fd;
  return {};
}

std::string ManifestFile::Write(const Manifest& manifest) {
  const std::string path = ManifestPath(_dir);
  const std::string temporary = ManifestTemporaryPath(_dir);
  // From here on this call owns the descriptor and closes it on each path; the destructor no
  // longer sees it.
  int fd = std::exchange(_room, -1);
  if (fd < 0) {
    std::string error;
    fd = OpenOutput(temporary, O_EXCL, error);
    if (fd < 0) return "cannot write " + temporary + ": " + error;
  }
  // Over the room's start, then cut to the text's length.
  const std::string text = ManifestText(manifest);
  int error = WriteAll(fd, text);
  // The kept room is 4,096 bytes long, so without the cut a shorter manifest would be followed by
  // zero bytes.
  if (error == 0 && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) error = errno;
  // A write error may show only at close, so its result counts too, but the first error is the one
  // reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return "cannot write " + temporary + ": " + std::strerror(error);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0)
    return "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
  return {};
}

int ReadManifest(const std::string& dir, Manifest& manifest) {
  // The stream is not bound to set errno when it fails to open; clearing it first keeps a stale
  // value from being returned, and EIO stands in when there is none.
  errno = 0;
  std::ifstream in(ManifestPath(dir));
  if (!in) return errno != 0 ? errno : EIO;
  std::string key;
  std::string value;
  while (in >> key >> value) manifest[key] = value;
  return 0;
}

void SequenceCheck::Arrive(std::uint32_t seq) {
  const long n = seq;
  if (n >= _next) {
    // A jump counts once as out of order, however many numbers it passes over. After 0, arrival 3
    // records the gap [1, 3) and makes 4 the next number.
    if (n > _next) {
      _gaps.emplace(_next, n);
      ++_outOfOrder;
    }
    _next = n + 1;
    ++_delivered;
    return;
  }
  // An earlier number: late when it fills a gap, else a second arrival.
  auto gap = _gaps.upper_bound(n);
  // The nearest gap starting at or below `n` is the only one that can hold it. If there is none,
  // or it ends at or before `n`, the number has arrived already.
  if (gap == _gaps.begin() || (--gap)->second <= n) {
    ++_duplicated;
    return;
  }
  // This is a copy, since the erase below destroys the entry. What is left on either side goes
  // back: 4 arriving in [2, 6) leaves [2, 4) and [5, 6).
  const auto [first, end] = *gap;
  _gaps.erase(gap);
  if (first < n) _gaps.emplace(first, n);
  if (n + 1 < end) _gaps.emplace(n + 1, end);
  ++_delivered;
  ++_outOfOrder;
}

void SequenceCheck::AddTo(PathRow& row, long sent) const {
  // Lost are the numbers past the highest arrival, and the parts of the gaps that lie below
  // `sent`.
  long missing = std::max(0L, sent - _next);
  for (const auto& [first, end] : _gaps)
    if (first < sent) missing += std::min(end, sent) - first;
  const long delivered = sent - missing;
  row.sent += sent;
  row.delivered += delivered;
  row.lost += missing;
  // First arrivals numbered `sent` or more are in _delivered but not in `delivered`. If 0, 1 and 3
  // arrive of 3 sent, 2 is lost, two are delivered and the 3 counts as duplicated.
  row.duplicated += _duplicated + (_delivered - delivered);
  row.outOfOrder += _outOfOrder;
}

void PrintTable(const std::vector<PathRow>& rows) {
  std::printf("%-22s %11s %11s %6s %11s %13s %11s  %s\n", "path", "sent", "delivered", "lost",
              "duplicated", "out of order", "dropped", "");
  for (const PathRow& r : rows)
    std::printf("%-22s %11s %11s %6s %11s %13s %11s  %s\n", r.path.c_str(), Count(r.sent).c_str(),
                Count(r.delivered).c_str(), Count(r.lost).c_str(), Count(r.duplicated).c_str(),
                Count(r.outOfOrder).c_str(), r.dropped < 0 ? "-" : Count(r.dropped).c_str(),
                r.note.c_str());
}

std::string Count(long value) {
  const std::string digits = std::to_string(value < 0 ? -value : value);
  std::string text = value < 0 ? "-" : "";
  // Appended a digit at a time: a separator before each group of three.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // "12345" gets its comma at i = 2, with three digits left; i > 0 keeps "123456" from starting
    // with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

std::string Duration(std::int64_t ns) {
  char text[32];
  if (ns < 10'000)
    std::snprintf(text, sizeof text, "%.1f us", static_cast<double>(ns) / 1e3);
  else if (ns < 1'000'000)
    std::snprintf(text, sizeof text, "%.0f us", static_cast<double>(ns) / 1e3);
  else if (ns < 10'000'000)
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(ns) / 1e6);
  else if (ns < 1'000'000'000)
    std::snprintf(text, sizeof text, "%.0f ms", static_cast<double>(ns) / 1e6);
  else
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ns) / 1e9);
  return text;
}

std::string FileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "missing";
  return Count(static_cast<long>(st.st_size)) + " bytes";
}

namespace {

// The bucket of a value: 16 a power of two, from 16 on.
int Bucket(std::int64_t ns) {
  const auto v = static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0));
  // Small values are their own bucket. This also keeps 0 from __builtin_clzll, whose result is
  // undefined for it.
  if (v < 16) return static_cast<int>(v);
  const int exponent = 63 - __builtin_clzll(v);  // 4 or more
  // The four bits below the leading one choose among the 16 buckets of a power of two. For 103 the
  // exponent is 6 and 103 >> 2 is 25, so the bucket is 3 * 16 + 9 = 57.
  return (exponent - 3) * 16 + static_cast<int>((v >> (exponent - 4)) & 15);
}

std::int64_t BucketStart(int bucket) {
  if (bucket < 16) return bucket;
  const int exponent = bucket / 16 + 3;
  // The inverse of Bucket, giving the lowest value of the bucket: 57 gives exponent 6 and 25 << 2
  // = 100.
  return static_cast<std::int64_t>(16 + bucket % 16) << (exponent - 4);
}

}  // namespace

void LatencyHistogram::Add(std::int64_t ns) {
  ++_counts[Bucket(ns)];
  ++_total;
  _max = std::max(_max, ns);
}

std::int64_t LatencyHistogram::Percentile(double q) const {
  // The rank counts from 0: with four samples, 0.5 gives rank 2, the third smallest. With no
  // samples, or with q = 1, no bucket passes the rank and _max is returned.
  const auto rank = static_cast<long>(q * static_cast<double>(_total));
  long seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += _counts[i];
    if (seen > rank) return std::min(BucketStart(i), _max);
  }
  return _max;
}

int Flushed(int status) {
  // Standard output is closed here, so this has to follow the last print. ferror also catches a
  // write that failed earlier; its errno may be gone by now, and the message then gives no reason.
  errno = 0;
  const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
  const int flushError = errno;
  const bool closed = std::fclose(stdout) == 0;
  if (written && closed) return status;
  const int error = written ? errno : flushError;
  std::fprintf(stderr, "mtmq: cannot write to standard output%s%s\n", error ? ": " : "",
               error ? std::strerror(error) : "");
  // A lost output turns success into 1, while a higher status is kept.
  return std::max(status, 1);
}
