// What the record tests share: scratch directories and files, the journal
// texts as the writers must produce them, and the child processes in which
// every journal scenario runs. A journal decides once per process, at its
// first write or read, whether it is active and in which direction, so each
// capture, replay or inactive run needs a process of its own.
//
// Children are made with fork() and run their checks with the usual
// GoogleTest macros: a failure prints its message on standard output and
// makes the child exit with 1, which the parent then reports. The child's
// standard error goes to a file, so that the library's exact texts can be
// compared. A child leaves through exit(), which runs the journals' exit
// handlers, as at the end of a real capture run.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace qelrec {

// ---------------------------------------------------------------------------
// Files and directories

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes (in the process that made it).
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qelrecord.XXXXXX").string();
    if (mkdtemp(pattern.data())) _path = pattern;
    _owner = getpid();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (!_path.empty() && getpid() == _owner) {
      std::error_code ignored;
      std::filesystem::remove_all(_path, ignored);
    }
  }

  const std::string& Path() const { return _path; }
  std::string File(const std::string& name) const { return _path + "/" + name; }
  // A subdirectory, made on the first request.
  std::string Sub(const std::string& name) const {
    const std::string dir = File(name);
    std::filesystem::create_directories(dir);
    return dir;
  }

 private:
  std::string _path;
  pid_t _owner = 0;
};

inline bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::string text;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return text;
  char chunk[65536];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, n);
  std::fclose(in);
  return text;
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
}

// The same text with every line feed preceded by a carriage return, as a
// journal written on Windows reads on this platform.
inline std::string ToCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

inline std::string WithoutCr(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

// ---------------------------------------------------------------------------
// Journal texts

inline constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
inline constexpr char kRootStart[] = "<ROOT>\n";
inline constexpr char kRootEnd[] = "</ROOT>\n";
inline constexpr char kActivated[] = "record activated \n";

// The two lines a capture run starts its journal with.
inline std::string JournalHeader() {
  return std::string(kDeclaration) + kRootStart;
}

// A line read with fgets into a 200-byte buffer holds at most 199
// characters, its line feed included.
inline constexpr std::size_t kLineLimit = 199;

// The content line of `bytes`: two lower-case digits and a blank per byte.
inline std::string ContentLine(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string line = "<CONTENT  mess=\"";
  line.reserve(line.size() + 3 * bytes.size() + 6);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    line += kHex[b >> 4];
    line += kHex[b & 0xf];
    line += ' ';
  }
  line += "\" />\n";
  return line;
}

// One backbone message as BBRecord.xml holds it.
inline std::string BBMessageLine(const std::string& className, int sync, int size) {
  return "<MESSAGE classname=\"" + className + " \" sync=\"" + std::to_string(sync) + "\" size=\"" +
         std::to_string(size) + "\" >\n";
}
inline std::string BBMessageText(const std::string& className, int sync, const std::string& bytes) {
  return BBMessageLine(className, sync, static_cast<int>(bytes.size())) + ContentLine(bytes) +
         "</MESSAGE>\n";
}

// The lines of one thread-message state as ThrMsgRecord.xml holds them.
inline std::string ThrStateLine(const std::string& queueName, int count) {
  return "<STATE qName=\"" + queueName + " \"  nb_elem=\"" + std::to_string(count) + "\" >\n";
}
inline std::string ThrMessageLine(const std::string& className, const std::string& loadName,
                                  int size, unsigned short version) {
  return "<MESSAGE classname=\"" + className + " \" loadname=\"" + loadName + " \" size=\"" +
         std::to_string(size) + "\" version=\"" + std::to_string(static_cast<short>(version)) +
         "\" >\n";
}
inline std::string ThrMessageText(const std::string& className, const std::string& loadName,
                                  const std::string& bytes, unsigned short version) {
  return ThrMessageLine(className, loadName, static_cast<int>(bytes.size()), version) +
         ContentLine(bytes) + "</MESSAGE>\n";
}
inline constexpr char kStateEnd[] = "</STATE>\n";

// ---------------------------------------------------------------------------
// Random contents

// Bytes 0x00 to 0xff; the first one above 0x9f when `letterFirst`, so that
// its hexadecimal form begins with a letter.
inline std::string RandomBytes(std::mt19937& rng, std::size_t size, bool letterFirst) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(byte(rng));
  if (letterFirst && size > 0)
    bytes[0] = static_cast<char>(std::uniform_int_distribution<int>(0xa0, 0xff)(rng));
  return bytes;
}

// A name of `length` characters taken from `alphabet`.
inline std::string RandomName(std::mt19937& rng, std::size_t length, const std::string& alphabet) {
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string name(length, ' ');
  for (char& c : name) c = alphabet[pick(rng)];
  return name;
}

// The size of the `serial`th random item of a journal: 1 byte for the
// first, 64 KiB for the second, then mostly small ones up to 64 KiB.
inline std::size_t RandomSize(std::mt19937& rng, int serial) {
  if (serial == 0) return 1;
  if (serial == 1) return 64 * 1024;
  const int band = std::uniform_int_distribution<int>(0, 9)(rng);
  const std::size_t top = band < 5 ? 64 : band < 8 ? 4096 : 64 * 1024;
  return std::uniform_int_distribution<std::size_t>(1, top)(rng);
}

// Every printable character but the blank.
inline std::string PrintableAlphabet() {
  std::string alphabet;
  for (char c = '!'; c <= '~'; ++c) alphabet += c;
  return alphabet;
}
// Characters that need no escaping anywhere in an XML document.
inline std::string XmlSafeAlphabet() {
  return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-:";
}

// ---------------------------------------------------------------------------
// Child processes

// An environment setting given to a child; the three record settings are
// cleared in every child before these are applied.
struct Setting {
  std::string name;
  std::string value;
};
using Settings = std::vector<Setting>;

inline constexpr const char* kRecordSettings[] = {"QELRECORDCAPTURE", "QELRECORDREPLAY",
                                                  "QELThrMsgRecord"};

struct ChildOutcome {
  bool exited = false;
  int code = -1;
  int signal = 0;
  std::string err;  // everything the child wrote on standard error

  bool Ok() const { return exited && code == 0; }
};

inline std::string Describe(const ChildOutcome& outcome) {
  std::ostringstream text;
  if (outcome.exited)
    text << "child exited with " << outcome.code;
  else if (outcome.signal)
    text << "child killed by signal " << outcome.signal;
  else
    text << "child could not be run";
  text << " (its failures, if any, are printed above); its standard error:\n" << outcome.err;
  return text.str();
}

#define QELREC_EXPECT_CHILD_OK(outcome) EXPECT_TRUE((outcome).Ok()) << ::qelrec::Describe(outcome)

// In a child: the file that holds its standard error, and how much of it
// `TakeStderr` has handed out already.
inline std::string gChildStderrPath;
inline std::size_t gChildStderrTaken = 0;

// In a child: what it wrote on standard error since the last call.
inline std::string TakeStderr() {
  std::fflush(stderr);
  const std::string all = ReadFile(gChildStderrPath);
  const std::string fresh = all.size() > gChildStderrTaken ? all.substr(gChildStderrTaken) : "";
  gChildStderrTaken = all.size();
  return fresh;
}

inline int FailedPartCount() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return 0;
  const testing::TestResult* result = info->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i)
    if (result->GetTestPartResult(i).failed()) ++failed;
  return failed;
}

inline void ApplySettings(const Settings& settings) {
  for (const char* name : kRecordSettings) unsetenv(name);
  for (const Setting& s : settings) setenv(s.name.c_str(), s.value.c_str(), 1);
}

inline void RedirectStderr(const std::string& path) {
  std::fflush(stderr);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  gChildStderrPath = path;
  gChildStderrTaken = 0;
}

inline std::string NextStderrPath(const TempDir& dir) {
  static int serial = 0;
  return dir.File("stderr." + std::to_string(getpid()) + "." + std::to_string(++serial));
}

// A child started and not yet waited for.
struct Child {
  pid_t pid = -1;
  std::string errPath;
};

// Forks a child that applies `settings`, sends its standard error to a
// file, runs `body` and exits: 0 when `body` added no failure, else 1.
inline Child StartChild(const TempDir& dir, const Settings& settings,
                        const std::function<void()>& body) {
  Child child;
  child.errPath = NextStderrPath(dir);
  std::fflush(nullptr);
  child.pid = fork();
  if (child.pid == 0) {
    ApplySettings(settings);
    RedirectStderr(child.errPath);
    const int before = FailedPartCount();
    body();
    std::fflush(nullptr);
    std::exit(FailedPartCount() > before ? 1 : 0);
  }
  return child;
}

inline ChildOutcome WaitChild(const Child& child) {
  ChildOutcome outcome;
  if (child.pid < 0) return outcome;
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return outcome;
  }
  if (WIFEXITED(status)) {
    outcome.exited = true;
    outcome.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  outcome.err = ReadFile(child.errPath);
  return outcome;
}

inline ChildOutcome RunChild(const TempDir& dir, const Settings& settings,
                             const std::function<void()>& body) {
  return WaitChild(StartChild(dir, settings, body));
}

// ---------------------------------------------------------------------------
// This test binary run again, in a new process with its own environment
// (for tests that need the dynamic loader to search other directories).

inline constexpr char kRoleSetting[] = "QEL_RECORD_TEST_ROLE";
inline constexpr char kScratchSetting[] = "QEL_RECORD_TEST_SCRATCH";

// In a process started by `RunSelf`: the role it was given; empty in the
// process that ctest started. A child marks that it ran, so that a parent
// can tell a filter that matched nothing from a success.
inline std::string SelfRole() {
  const char* role = std::getenv(kRoleSetting);
  if (!role || !*role) return "";
  if (const char* scratch = std::getenv(kScratchSetting)) {
    WriteFile(std::string(scratch) + "/ran." + role, "");
    // RunSelf sent standard error to this file before the program started.
    gChildStderrPath = std::string(scratch) + "/stderr." + role;
    gChildStderrTaken = ReadFile(gChildStderrPath).size();
  }
  return role;
}

// Runs the current test again in a new process of this binary, with the
// role and the settings given (which replace any of the same name), and
// gives its outcome.
inline ChildOutcome RunSelf(const TempDir& dir, const std::string& role, const Settings& settings) {
  ChildOutcome outcome;
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();

  Settings all = settings;
  all.push_back({kRoleSetting, role});
  all.push_back({kScratchSetting, dir.Path()});
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const Setting& s : all)
      if (entry.compare(0, s.name.size() + 1, s.name + "=") == 0) replaced = true;
    for (const char* name : kRecordSettings)
      if (entry.compare(0, std::strlen(name) + 1, std::string(name) + "=") == 0) replaced = true;
    if (!replaced) environment.push_back(entry);
  }
  for (const Setting& s : all) environment.push_back(s.name + "=" + s.value);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = "/proc/self/exe";
  std::string filterArg = filter;
  std::vector<char*> argv{program.data(), filterArg.data(), nullptr};

  const std::string errPath = dir.File("stderr." + role);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
    execve(program.c_str(), argv.data(), envp.data());
    std::_Exit(127);
  }
  Child child{pid, errPath};
  outcome = WaitChild(child);
  if (outcome.Ok() && !Exists(dir.File("ran." + role))) {
    outcome.code = 126;  // the filter found no test to run
    outcome.err += "\n(the test did not run in the child)\n";
  }
  return outcome;
}

// The file from which the dynamic loader took the library holding `symbol`.
inline std::string LoadedFrom(void* symbol) {
  Dl_info info{};
  if (!dladdr(symbol, &info) || !info.dli_fname) return "";
  return info.dli_fname;
}

// Copies the libraries holding `symbols` into `directory`, each under the
// name it was loaded by and under that name without its version, so that
// a process whose loader path names `directory` loads the copies and finds
// nothing else beside them.
inline bool CopyLibraries(const std::string& directory, const std::vector<void*>& symbols) {
  for (void* symbol : symbols) {
    const std::filesystem::path from = LoadedFrom(symbol);
    if (from.empty()) return false;
    std::error_code error;
    const std::filesystem::path to = std::filesystem::path(directory) / from.filename();
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    if (error) return false;
    // libX.so.0 -> also libX.so, the name the host loads libraries by.
    std::string plain = from.filename().string();
    const auto so = plain.find(".so");
    if (so != std::string::npos && so + 3 != plain.size()) {
      plain.resize(so + 3);
      std::filesystem::create_symlink(to.filename(), std::filesystem::path(directory) / plain,
                                      error);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Kills and reaps a child that must not outlive the test, should the test
// leave before it has dealt with the child itself.

class KillOnExit {
 public:
  explicit KillOnExit(pid_t pid) : _pid(pid) {}
  KillOnExit(const KillOnExit&) = delete;
  KillOnExit& operator=(const KillOnExit&) = delete;
  ~KillOnExit() {
    if (_pid > 0) {
      ::kill(_pid, SIGKILL);
      int status = 0;
      waitpid(_pid, &status, 0);
    }
  }
  void Release() { _pid = -1; }

 private:
  pid_t _pid;
};

// Names each case of a table after its `name` field.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& c) const {
    return c.param.name;
  }
};

}  // namespace qelrec

// The tests' tables live in this unnamed namespace of each test file; a
// case prints as its name in GoogleTest's messages.
namespace qelrec {
namespace {
template <typename Case>
requires requires(const Case& c) {
  std::string(c.name);
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}
}  // namespace
}  // namespace qelrec
