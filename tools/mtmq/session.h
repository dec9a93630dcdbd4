// What mtmq's run and replay share: the thread message they carry, the
// manifest of a captured run, checksums and the summary table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "QELThrMessage.h"

// A thread message of a session: who sent it, its place in that sender's
// sequence, and when it was put (steady clock, nanoseconds).
class MtmqMessage : public QELThrMessage {
 public:
  static constexpr std::uint32_t kWireSize = 16;

  MtmqMessage(std::uint32_t from, std::uint32_t number, std::int64_t sent)
      : producer(from), seq(number), sentNs(sent) {}
  const char* GetClassName() const override { return "MtmqMessage"; }
  const char* GetLoadName() const override { return "mtmq"; }
  int StreamToBuffer(char** buffer, std::uint32_t* size) const override;
  void GetVersion(unsigned short& version) const override { version = 1; }

  // Rebuilds a message from its bytes; registered for replays.
  static QELThrMessage* FromBuffer(const char* loadName, const char* data, std::int32_t size,
                                   unsigned short version);

  const std::uint32_t producer;
  const std::uint32_t seq;
  const std::int64_t sentNs;
  bool deferred = false;  // main thread only: set when a delivery was put off
};

// The class name of backbone messages, and the bytes of message `seq`: its
// sequence number, then a payload of 16 to 255 bytes derived from it.
inline const char kBackBoneClass[] = "MtmqBackBone";
std::vector<char> BackBonePayload(std::uint32_t seq);

std::int64_t NowNs();

// FNV-1a, 64 bits, folded over every message in order.
class Checksum {
 public:
  void Add(const void* data, std::size_t size);
  std::uint64_t Value() const { return _h; }

 private:
  std::uint64_t _h = 0xcbf29ce484222325ULL;
};

// Counts and checksums a capture writes beside its journals.
using Manifest = std::map<std::string, std::string>;
bool WriteManifest(const std::string& dir, const Manifest& manifest);
bool ReadManifest(const std::string& dir, Manifest& manifest);
std::string ManifestPath(const std::string& dir);

// One row of the summary: what a path sent and what arrived.
struct PathRow {
  explicit PathRow(std::string name) : path(std::move(name)) {}
  std::string path;
  long sent = 0;
  long delivered = 0;
  long lost = 0;
  long duplicated = 0;
  long outOfOrder = 0;
  std::string note;
  bool Sound() const { return lost == 0 && duplicated == 0 && outOfOrder == 0; }
};

// Checks one sender's sequence as its messages arrive.
class SequenceCheck {
 public:
  // `expected` messages numbered 0..expected-1.
  explicit SequenceCheck(long expected = 0) : _seen(static_cast<std::size_t>(expected), false) {}
  void Arrive(std::uint32_t seq);
  // Fills delivered, lost, duplicated and out-of-order counts.
  void AddTo(PathRow& row) const;

 private:
  std::vector<bool> _seen;
  long _delivered = 0;
  long _duplicated = 0;
  long _outOfOrder = 0;
  long _unknown = 0;
  long _next = 0;
};

void PrintTable(const std::vector<PathRow>& rows);
std::string FileSize(const std::string& path);

// Latency percentiles, in microseconds, of samples in nanoseconds.
struct Latency {
  double p50 = 0, p99 = 0, max = 0;
};
Latency Percentiles(std::vector<std::int64_t>& samplesNs);

// Sends the library's record traces (standard error) to a file for the
// life of the object, keeping the console for mtmq's own lines.
class TraceRedirect {
 public:
  explicit TraceRedirect(const std::string& path);
  TraceRedirect(const TraceRedirect&) = delete;
  TraceRedirect& operator=(const TraceRedirect&) = delete;
  ~TraceRedirect();
  std::FILE* Console();

 private:
  int _console;
  std::FILE* _consoleFile = nullptr;
};
