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
  if (!data || size != static_cast<std::int32_t>(kWireSize)) return nullptr;
  std::uint32_t producer = 0;
  std::uint32_t seq = 0;
  std::int64_t sentNs = 0;
  std::memcpy(&producer, data, 4);
  std::memcpy(&seq, data + 4, 4);
  std::memcpy(&sentNs, data + 8, 8);
  return new MtmqMessage(producer, seq, sentNs);
}

std::vector<char> BackBonePayload(std::uint32_t seq) {
  std::vector<char> bytes(4 + 16 + seq % 240);
  std::memcpy(bytes.data(), &seq, 4);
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
  for (std::size_t i = 0; i < size; ++i) {
    _h ^= p[i];
    _h *= 0x100000001b3ULL;
  }
}

std::string ManifestPath(const std::string& dir) {
  return dir + "/mtmq-manifest.txt";
}

bool WriteManifest(const std::string& dir, const Manifest& manifest) {
  std::ofstream out(ManifestPath(dir));
  for (const auto& [key, value] : manifest) out << key << ' ' << value << '\n';
  return static_cast<bool>(out);
}

bool ReadManifest(const std::string& dir, Manifest& manifest) {
  std::ifstream in(ManifestPath(dir));
  if (!in) return false;
  std::string key, value;
  while (in >> key >> value) manifest[key] = value;
  return true;
}

void SequenceCheck::Arrive(std::uint32_t seq) {
  if (seq >= _seen.size()) {
    ++_unknown;
    return;
  }
  if (_seen[seq]) {
    ++_duplicated;
    return;
  }
  _seen[seq] = true;
  ++_delivered;
  if (static_cast<long>(seq) != _next) ++_outOfOrder;
  _next = static_cast<long>(seq) + 1;
}

void SequenceCheck::AddTo(PathRow& row) const {
  row.sent += static_cast<long>(_seen.size());
  row.delivered += _delivered;
  row.lost += static_cast<long>(_seen.size()) - _delivered;
  row.duplicated += _duplicated + _unknown;
  row.outOfOrder += _outOfOrder;
}

void PrintTable(const std::vector<PathRow>& rows) {
  std::printf("%-22s %10s %10s %6s %11s %13s  %s\n", "path", "sent", "delivered", "lost",
              "duplicated", "out of order", "");
  for (const PathRow& r : rows)
    std::printf("%-22s %10ld %10ld %6ld %11ld %13ld  %s\n", r.path.c_str(), r.sent, r.delivered,
                r.lost, r.duplicated, r.outOfOrder, r.note.c_str());
}

std::string FileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(static_cast<long long>(st.st_size)) + " bytes";
}

Latency Percentiles(std::vector<std::int64_t>& samplesNs) {
  Latency l;
  if (samplesNs.empty()) return l;
  std::sort(samplesNs.begin(), samplesNs.end());
  auto at = [&](double q) {
    const auto i = static_cast<std::size_t>(q * static_cast<double>(samplesNs.size() - 1));
    return static_cast<double>(samplesNs[i]) / 1000.0;
  };
  l.p50 = at(0.50);
  l.p99 = at(0.99);
  l.max = static_cast<double>(samplesNs.back()) / 1000.0;
  return l;
}

TraceRedirect::TraceRedirect(const std::string& path) {
  std::fflush(stderr);
  _console = dup(2);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    dup2(fd, 2);
    close(fd);
  }
}

TraceRedirect::~TraceRedirect() {
  std::fflush(stderr);
  if (_consoleFile) std::fclose(_consoleFile);
  dup2(_console, 2);
  close(_console);
}

std::FILE* TraceRedirect::Console() {
  if (!_consoleFile) _consoleFile = fdopen(dup(_console), "w");
  return _consoleFile ? _consoleFile : stderr;
}

int Flushed(int status) {
  errno = 0;
  const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
  const int flushError = errno;
  const bool closed = std::fclose(stdout) == 0;
  if (written && closed) return status;
  const int error = written ? errno : flushError;
  std::fprintf(stderr, "mtmq: cannot write to standard output%s%s\n", error ? ": " : "",
               error ? std::strerror(error) : "");
  return std::max(status, 1);
}
