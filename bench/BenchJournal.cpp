// The journal benchmarks, in a process of their own: the journals activate
// once per process from the environment, which main() sets to a capture
// run into a temporary directory before the first write.
//
//   Write/<writer>/bytes:N   one message of N bytes to a file, flushed
//   Read/<reader>/bytes:N    one message of N bytes parsed from a stream
//
// The writers: the backbone journal (QELBBRecordCmd::WriteBBMessage), the
// thread-message state journal (WriteThrMsgState), a plain writer that
// prints each byte with fprintf("%02x "), and the floor of the backbone
// journal: one fwrite + fflush (or one write(2)) of the very bytes of the
// element it writes, made beforehand. The readers: the two journals' readers on a given stream
// (QELReadBBMessageFrom, ReadThrStateFrom), plain readers that scan each
// byte with fscanf("%02x "), and raw fread of the bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchHarness.h"
#include "QELBBRecordCmd.h"
#include "QELBBRecordJournal.h"
#include "QELJournal.h"
#include "QELThrMsgRecord.h"
#include "QELThrMsgRecordJournal.h"

namespace qelbench {

namespace {

std::string gDirectory;  // the capture directory

constexpr char kClassName[] = "QELBenchMessage";
constexpr char kLoadName[] = "QELBenchLoad";
constexpr char kQueueName[] = "QELBenchQueue";

std::vector<char> Payload(long size) {
  std::vector<char> bytes(static_cast<std::size_t>(size));
  std::uint32_t x = 2463534242u;
  for (char& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x & 0xff);
  }
  return bytes;
}

// Keeps a file that a writer keeps appending to from filling the disk: past
// a quarter of a GiB written, the file is cut to nothing (the writer's
// offset stays, so the file becomes sparse), outside the timed region.
class FileBound {
 public:
  explicit FileBound(const std::string& path) : _fd(open(path.c_str(), O_WRONLY | O_CLOEXEC)) {}
  FileBound(const FileBound&) = delete;
  FileBound& operator=(const FileBound&) = delete;
  ~FileBound() {
    if (_fd >= 0) {
      [[maybe_unused]] const int r = ftruncate(_fd, 0);
      close(_fd);
    }
  }
  bool Valid() const { return _fd >= 0; }
  void Wrote(benchmark::State& state, long bytes) {
    _written += bytes;
    if (_written < (256L << 20)) return;
    state.PauseTiming();
    [[maybe_unused]] const int r = ftruncate(_fd, 0);
    _written = 0;
    state.ResumeTiming();
  }

 private:
  int _fd;
  long _written = 0;
};

long FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// True when the file at `path` ends with `text`.
bool EndsWith(const std::string& path, const std::string& text) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return false;
  std::string tail(text.size(), '\0');
  const bool same = std::fseek(in, -static_cast<long>(text.size()), SEEK_END) == 0 &&
                    std::fread(tail.data(), 1, tail.size(), in) == tail.size() && tail == text;
  std::fclose(in);
  return same;
}

// One element as the journal writes it, a backbone message or a state of
// one message (the journal's own content writer makes the content line).
std::string Element(long size, bool state) {
  std::vector<char> data = Payload(size);
  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&text, &length);
  if (state) {
    std::fprintf(out, "<STATE qName=\"%s \"  nb_elem=\"%d\" >\n", kQueueName, 1);
    std::fprintf(out, "<MESSAGE classname=\"%s \" loadname=\"%s \" size=\"%d\" version=\"%hd\" >\n",
                 kClassName, kLoadName, static_cast<int>(size), static_cast<short>(1));
  } else {
    std::fprintf(out, "<MESSAGE classname=\"%s \" sync=\"%d\" size=\"%d\" >\n", kClassName, 0,
                 static_cast<int>(size));
  }
  QELJournalWriteContent(out, reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<std::uint32_t>(size));
  std::fputs("</MESSAGE>\n", out);
  if (state) std::fputs("</STATE>\n", out);
  std::fclose(out);
  std::string element(text, length);
  std::free(text);
  return element;
}

// ---------------------------------------------------------------------------
// Writers.

void WriteBBRecord(benchmark::State& state) {
  const long size = state.range(0);
  std::vector<char> data = Payload(size);
  char className[sizeof kClassName];
  std::memcpy(className, kClassName, sizeof kClassName);
  // The first write activates the capture journal and opens its file.
  QELBBRecordCmd::WriteBBMessage(className, data.data(), static_cast<int>(size), 0);
  const std::string path = gDirectory + "/BBRecord.xml";
  FileBound bound(path);
  if (!bound.Valid() || FileSize(path) <= 0)
    return FailRow(state, "the backbone journal is not capturing");
  // The floor rows write these bytes: the comparison holds only if they
  // are the journal's.
  const std::string element = Element(size, false);
  if (!EndsWith(path, element))
    return FailRow(state, "the backbone journal wrote other bytes than the element");
  for (auto _ : state) {
    QELBBRecordCmd::WriteBBMessage(className, data.data(), static_cast<int>(size), 0);
    bound.Wrote(state, static_cast<long>(element.size()));
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void WriteThrMsg(benchmark::State& state) {
  const long size = state.range(0);
  std::vector<char> data = Payload(size);
  QELThrGenericMessage* message = QELThrGenericMessage::Create(kClassName, kLoadName, data.data(),
                                                               static_cast<std::int32_t>(size), 1);
  if (!message) return FailRow(state, "no message");
  QELThrMessage* messages[] = {message, nullptr};
  WriteThrMsgState(kQueueName, messages, 1);
  const std::string path = gDirectory + "/ThrMsgRecord.xml";
  FileBound bound(path);
  if (!bound.Valid() || FileSize(path) <= 0) {
    message->Release();
    return FailRow(state, "the thread-message journal is not capturing");
  }
  const long element = 3 * size + 160;
  for (auto _ : state) {
    if (WriteThrMsgState(kQueueName, messages, 1) != 0) {
      FailRow(state, "WriteThrMsgState failed");
      break;
    }
    bound.Wrote(state, element);
  }
  message->Release();
  state.SetBytesProcessed(state.iterations() * size);
}

// The plain writer: the backbone journal's three lines, each byte printed
// with its own fprintf call.
void WriteFprintfHex(benchmark::State& state) {
  const long size = state.range(0);
  std::vector<char> data = Payload(size);
  const std::string path = gDirectory + "/plain_fprintf.xml";
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (!out) return FailRow(state, "cannot open " + path);
  FileBound bound(path);
  const long element = 3 * size + 80;
  for (auto _ : state) {
    std::fprintf(out, "<MESSAGE classname=\"%s \" sync=\"%d\" size=\"%ld\" >\n", kClassName, 0,
                 size);
    std::fputs("<CONTENT  mess=\"", out);
    for (long i = 0; i < size; ++i)
      std::fprintf(out, "%02x ", static_cast<unsigned char>(data[static_cast<std::size_t>(i)]));
    std::fputs("\" />\n</MESSAGE>\n", out);
    std::fflush(out);
    bound.Wrote(state, element);
  }
  std::fclose(out);
  state.SetBytesProcessed(state.iterations() * size);
}

// The floor of the backbone writer: its element's bytes, made beforehand,
// appended with one fwrite and flushed.
void WriteFwriteElement(benchmark::State& state) {
  const std::string element = Element(state.range(0), false);
  const std::string path = gDirectory + "/element_fwrite.xml";
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (!out) return FailRow(state, "cannot open " + path);
  FileBound bound(path);
  for (auto _ : state) {
    std::fwrite(element.data(), 1, element.size(), out);
    std::fflush(out);
    bound.Wrote(state, static_cast<long>(element.size()));
  }
  std::fclose(out);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same with one write(2).
void WriteElement(benchmark::State& state) {
  const std::string element = Element(state.range(0), false);
  const std::string path = gDirectory + "/element_write.xml";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return FailRow(state, "cannot open " + path);
  FileBound bound(path);
  for (auto _ : state) {
    if (write(fd, element.data(), element.size()) != static_cast<ssize_t>(element.size())) {
      FailRow(state, "short write");
      break;
    }
    bound.Wrote(state, static_cast<long>(element.size()));
  }
  close(fd);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---------------------------------------------------------------------------
// Readers, each on a memory stream holding one element as the journal
// writes it.

// A stream over `text`, rewound before each read.
class TextStream {
 public:
  explicit TextStream(std::string text)
      : _text(std::move(text)), _in(fmemopen(_text.data(), _text.size(), "r")) {}
  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;
  ~TextStream() {
    if (_in) std::fclose(_in);
  }
  std::FILE* Rewound() {
    std::rewind(_in);
    return _in;
  }
  bool Valid() const { return _in != nullptr; }

 private:
  std::string _text;
  std::FILE* _in;
};

bool SameBytes(const char* bytes, long size) {
  std::vector<char> expected = Payload(size);
  return bytes && std::memcmp(bytes, expected.data(), static_cast<std::size_t>(size)) == 0;
}

void ReadBBRecord(benchmark::State& state) {
  const long size = state.range(0);
  TextStream stream(Element(size, false));
  if (!stream.Valid()) return FailRow(state, "no stream");
  char name[180];
  char* className = name;
  {
    char* data = nullptr;
    int got = 0, sync = 0;
    const HRESULT r = QELReadBBMessageFrom(stream.Rewound(), className, data, got, sync);
    const bool ok = r == 0 && got == size && SameBytes(data, size);
    delete[] data;
    if (!ok) return FailRow(state, "the backbone reader does not read its own format");
  }
  for (auto _ : state) {
    char* data = nullptr;
    int got = 0, sync = 0;
    QELReadBBMessageFrom(stream.Rewound(), className, data, got, sync);
    benchmark::DoNotOptimize(data);
    delete[] data;
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void ReleaseState(QELThrMessage** messages) {
  if (!messages) return;
  for (QELThrMessage** m = messages; *m; ++m) (*m)->Release();
  std::free(messages);
}

void ReadThrMsg(benchmark::State& state) {
  const long size = state.range(0);
  TextStream stream(Element(size, true));
  if (!stream.Valid()) return FailRow(state, "no stream");
  char queueName[186];
  {
    QELThrMessage** messages = nullptr;
    std::int32_t count = 0;
    const HRESULT r = ReadThrStateFrom(stream.Rewound(), queueName, &messages, &count);
    auto* generic =
        r == 0 && count == 1 ? dynamic_cast<QELThrGenericMessage*>(messages[0]) : nullptr;
    const bool ok = generic && generic->Size() == size && SameBytes(generic->Data(), size);
    ReleaseState(messages);
    if (!ok) return FailRow(state, "the thread-message reader does not read its own format");
  }
  for (auto _ : state) {
    QELThrMessage** messages = nullptr;
    std::int32_t count = 0;
    ReadThrStateFrom(stream.Rewound(), queueName, &messages, &count);
    benchmark::DoNotOptimize(messages);
    ReleaseState(messages);
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// The plain reader's content line: up to the opening quote, then each byte
// with its own fscanf("%02x ") call, then the rest of the line.
bool PlainContent(std::FILE* in, char* bytes, long size) {
  int c = 0;
  while ((c = std::getc(in)) != EOF && c != '"') {
  }
  if (c == EOF) return false;
  for (long i = 0; i < size; ++i) {
    unsigned int value = 0;
    if (std::fscanf(in, "%02x ", &value) != 1) return false;
    bytes[i] = static_cast<char>(value);
  }
  char line[200];
  return std::fgets(line, sizeof line, in) != nullptr;  // the closing quote and " />"
}

bool PlainBBMessage(std::FILE* in, char* className, char** data, int* size) {
  char line[200];
  int sync = 0;
  if (!std::fgets(line, sizeof line, in) ||
      std::sscanf(line, "<MESSAGE classname=\"%179s \" sync=\"%d\" size=\"%d\" >", className, &sync,
                  size) < 3 ||
      *size <= 0)
    return false;
  *data = new char[static_cast<std::size_t>(*size)];
  return PlainContent(in, *data, *size) && std::fgets(line, sizeof line, in) != nullptr;
}

void ReadFscanfBB(benchmark::State& state) {
  const long size = state.range(0);
  TextStream stream(Element(size, false));
  if (!stream.Valid()) return FailRow(state, "no stream");
  char className[180];
  {
    char* data = nullptr;
    int got = 0;
    const bool ok = PlainBBMessage(stream.Rewound(), className, &data, &got) && got == size &&
                    SameBytes(data, size);
    delete[] data;
    if (!ok) return FailRow(state, "the plain reader does not read the backbone format");
  }
  for (auto _ : state) {
    char* data = nullptr;
    int got = 0;
    PlainBBMessage(stream.Rewound(), className, &data, &got);
    benchmark::DoNotOptimize(data);
    delete[] data;
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// The plain reader of a state: its line, each message as above rebuilt
// into a message like the journal's reader does, then the end line.
QELThrMessage** PlainState(std::FILE* in) {
  char line[200];
  char queueName[186];
  int count = 0;
  if (!std::fgets(line, sizeof line, in) ||
      std::sscanf(line, "<STATE qName=\"%185s \"  nb_elem=\"%d\" >", queueName, &count) < 2 ||
      count <= 0)
    return nullptr;
  auto** messages = static_cast<QELThrMessage**>(
      std::calloc(static_cast<std::size_t>(count) + 1, sizeof(QELThrMessage*)));
  for (int i = 0; i < count; ++i) {
    char className[180], loadName[180];
    int size = 0;
    short version = 0;
    if (!std::fgets(line, sizeof line, in) ||
        std::sscanf(
            line, "<MESSAGE classname=\"%179s \" loadname=\"%179s \" size=\"%d\" version=\"%hd\" >",
            className, loadName, &size, &version) < 4 ||
        size <= 0)
      break;
    char* bytes = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
    const bool ok = PlainContent(in, bytes, size) && std::fgets(line, sizeof line, in);
    if (ok)
      messages[i] = QELThrMessage_GetExternalMessageFromBuffer(
          className, loadName, bytes, size, static_cast<unsigned short>(version));
    std::free(bytes);
    if (!ok) break;
  }
  if (!std::fgets(line, sizeof line, in)) {
    ReleaseState(messages);
    return nullptr;
  }
  return messages;
}

void ReadFscanfThrMsg(benchmark::State& state) {
  const long size = state.range(0);
  TextStream stream(Element(size, true));
  if (!stream.Valid()) return FailRow(state, "no stream");
  {
    QELThrMessage** messages = PlainState(stream.Rewound());
    auto* generic =
        messages && messages[0] ? dynamic_cast<QELThrGenericMessage*>(messages[0]) : nullptr;
    const bool ok = generic && generic->Size() == size && SameBytes(generic->Data(), size);
    ReleaseState(messages);
    if (!ok) return FailRow(state, "the plain reader does not read the thread-message format");
  }
  for (auto _ : state) {
    QELThrMessage** messages = PlainState(stream.Rewound());
    benchmark::DoNotOptimize(messages);
    ReleaseState(messages);
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void ReadFreadRaw(benchmark::State& state) {
  const long size = state.range(0);
  std::vector<char> payload = Payload(size);
  TextStream stream(std::string(payload.data(), payload.size()));
  if (!stream.Valid()) return FailRow(state, "no stream");
  for (auto _ : state) {
    char* data = new char[static_cast<std::size_t>(size)];
    if (std::fread(data, 1, static_cast<std::size_t>(size), stream.Rewound()) !=
        static_cast<std::size_t>(size)) {
      delete[] data;
      FailRow(state, "short read");
      break;
    }
    benchmark::DoNotOptimize(data);
    delete[] data;
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void RegisterAll() {
  const int repetitions = static_cast<int>(EnvLong("QEL_BENCH_REPETITIONS", Small() ? 1 : 3));
  struct Case {
    const char* name;
    void (*function)(benchmark::State&);
  };
  const Case cases[] = {
      {"Write/qel_bbrecord", WriteBBRecord},
      {"Write/qel_thrmsgstate", WriteThrMsg},
      {"Write/fprintf_hex", WriteFprintfHex},
      {"Write/fwrite_element", WriteFwriteElement},
      {"Write/write_element", WriteElement},
      {"Read/qel_bbrecord", ReadBBRecord},
      {"Read/fscanf_hex_bbrecord", ReadFscanfBB},
      {"Read/qel_thrmsgstate", ReadThrMsg},
      {"Read/fscanf_hex_thrmsgstate", ReadFscanfThrMsg},
      {"Read/fread_raw", ReadFreadRaw},
  };
  for (const Case& c : cases) {
    Shape(benchmark::RegisterBenchmark(c.name, c.function), repetitions)
        ->ArgName("bytes")
        ->Arg(64)
        ->Arg(64 * 1024)
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

void AddContext(const std::string& key, const std::string& value) {
  benchmark::AddCustomContext(key, value);
}

}  // namespace qelbench

int main(int argc, char** argv) {
  using namespace qelbench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // A capture run of both journals, into a directory of this process's own.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qel_bench_journal.XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  gDirectory = pattern;
  unsetenv("QELRECORDREPLAY");
  setenv("QELRECORDCAPTURE", gDirectory.c_str(), 1);
  setenv("QELThrMsgRecord", "1", 1);

  RegisterAll();
  AddContext("journal_directory", gDirectory);
  AddContext("compiler", __VERSION__);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  CloseRoot(0);
  CloseThrMsgRoot(0);
  for (const char* file : {"BBRecord.xml", "ThrMsgRecord.xml", "plain_fprintf.xml",
                           "element_fwrite.xml", "element_write.xml"})
    unlink((gDirectory + "/" + file).c_str());
  rmdir(gDirectory.c_str());
  return FailedRows() == 0 ? 0 : 1;
}
