// What mtmq's run and replay share: the thread message they carry, the
// manifest of a captured run, checksums and the summary table.
#pragma once

#include <cstdint>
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
  // Main thread only: the times a handler call put its delivery off (it
  // was deferred, or held behind deferred ones), and whether it arrived.
  int putOff = 0;
  bool delivered = false;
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

// What a capture writes beside its journals: its settings and "status
// running" when it starts; at its end "status finished", "interrupted" or
// "failed" with the counts and checksums of what it recorded.
using Manifest = std::map<std::string, std::string>;
// Reads the manifest of `dir` into `manifest`. Gives 0, or the errno of
// the open that failed.
int ReadManifest(const std::string& dir, Manifest& manifest);
std::string ManifestPath(const std::string& dir);
// The manifest's temporary name, beside it.
std::string ManifestTemporaryPath(const std::string& dir);

// The manifest of one capture directory, as the run writes it. Each write
// goes whole into the temporary file, which is then renamed into place, so
// that the manifest in the directory is always whole. The temporary file
// is made anew for each write and never through a symbolic link or over a
// file that is there (OpenOutput with O_EXCL). KeepRoom makes the next
// write's file at once and takes its room on the device, so that a run
// that fills its device still writes how it ended.
class ManifestFile {
 public:
  explicit ManifestFile(std::string dir) : _dir(std::move(dir)) {}
  ManifestFile(const ManifestFile&) = delete;
  ManifestFile& operator=(const ManifestFile&) = delete;
  // Removes the file of a room kept and not written.
  ~ManifestFile();

  // Writes `manifest`, into the room kept for it when there is one. Gives
  // the empty text, or why it could not be written.
  std::string Write(const Manifest& manifest);
  // Makes the next write's temporary file and takes its room. Gives the
  // empty text, or why it could not.
  std::string KeepRoom();

 private:
  std::string _dir;
  int _room = -1;  // the next write's temporary file, its room taken; -1 for none
};

// One row of the summary: what a path sent and what arrived.
struct PathRow {
  explicit PathRow(std::string name) : path(std::move(name)) {}
  std::string path;
  long sent = 0;
  long delivered = 0;
  long lost = 0;
  long duplicated = 0;
  long outOfOrder = 0;
  long dropped = -1;  // what the path misses by design; -1 where it misses nothing
  std::string note;
  bool Sound() const { return lost == 0 && duplicated == 0 && outOfOrder == 0; }
};

// Checks one sender's sequence, numbered from 0, as its messages arrive.
// It keeps the gaps it has seen, not each message: a sound run has none.
class SequenceCheck {
 public:
  void Arrive(std::uint32_t seq);
  // Adds to `row` the counts of a sender that sent messages 0..sent-1; an
  // arrival numbered `sent` or more counts as duplicated.
  void AddTo(PathRow& row, long sent) const;
  // One past the highest number that arrived.
  long Next() const { return _next; }

 private:
  std::map<long, long> _gaps;  // first → end of numbers passed over and not arrived since
  long _delivered = 0;
  long _duplicated = 0;
  long _outOfOrder = 0;
  long _next = 0;
};

void PrintTable(const std::vector<PathRow>& rows);

// 1234567 as "1,234,567".
std::string Count(long value);
// A duration in the unit that fits it: "850 us", "151 ms", "9.3 s".
std::string Duration(std::int64_t ns);
// A file's size as "1,234 bytes", or "missing".
std::string FileSize(const std::string& path);

// Latency percentiles from a histogram of fixed size: its memory does not
// grow with the samples. Values are exact below 16 ns, within 1/16 above.
class LatencyHistogram {
 public:
  void Add(std::int64_t ns);
  // The value below which a share `q` of the samples lie.
  std::int64_t Percentile(double q) const;
  std::int64_t Max() const { return _max; }

 private:
  static constexpr int kBuckets = 16 * 61;
  long _counts[kBuckets] = {};
  long _total = 0;
  std::int64_t _max = 0;
};
