// Tests of `mtmq run` and `mtmq replay` from outside: small captures, and
// the faults a user meets — a journal that cannot be written, a full device,
// an interrupted or killed capture, damaged input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mtmq_child.h"

namespace {

// Small enough for a 2-core machine under a sanitizer.
const std::vector<std::string> kSmall = {"--workers", "2",          "--messages",
                                         "2000",      "--backbone", "300"};

std::string LastLine(const std::string& text) {
  const std::size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  const std::size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

class MtmqRun : public MtmqTest {
 protected:
  std::string Dir(const std::string& name) { return (_dir / name).string(); }

  Result Capture(const std::string& dir, const std::string& before = "") {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), kSmall.begin(), kSmall.end());
    args.insert(args.end(), {"--capture", dir});
    return Mtmq(args, {.before = before, .filter = "", .stdoutTo = ""});
  }

  // Starts a long capture into `dir`, waits until its thread-message
  // journal holds `bytes`, sends `signal` and gives the exit status (128 +
  // the signal for a child it killed) and the child's peak memory.
  std::pair<int, long> Interrupt(const std::vector<std::string>& settings, const std::string& dir,
                                 long bytes, int signal) {
    const std::string out = (_dir / "stdout").string();
    const pid_t child = fork();
    if (child == 0) {
      if (!freopen(out.c_str(), "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
      std::vector<std::string> words = {MTMQ_PATH, "run"};
      words.insert(words.end(), settings.begin(), settings.end());
      words.insert(words.end(), {"--capture", dir});
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(MTMQ_PATH, argv.data());
      _exit(127);
    }
    // The backbone journal must hold its opening lines too: a kill between
    // its creation and their write leaves an empty file, which is no journal.
    const auto holds = [](const std::string& path, long atLeast) {
      std::error_code error;
      const auto size = std::filesystem::file_size(path, error);
      return !error && static_cast<long>(size) >= atLeast;
    };
    for (int i = 0; i < 6000; ++i) {  // at most 2 minutes
      if (holds(dir + "/ThrMsgRecord.xml", bytes) && holds(dir + "/BBRecord.xml", 1)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(child, signal);
    int status = 0;
    rusage usage{};
    EXPECT_EQ(wait4(child, &status, 0, &usage), child);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {code, usage.ru_maxrss};
  }
};

TEST_F(MtmqRun, RefusedOptionsSayWhyAndWhatIsAllowed) {
  const std::string file = Write("file", "");
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"run", "--workers", "100000"}, "mtmq: run: --workers must be 1..64, got 100000\n"},
      {{"run", "--workers", "0"}, "mtmq: run: --workers must be 1..64, got 0\n"},
      {{"run", "--messages", "100000001"},
       "mtmq: run: --messages must be 0..100000000, got 100000001\n"},
      {{"run", "--backbone", "x"}, "mtmq: run: --backbone must be 0..100000000, got x\n"},
      {{"run", "--workers"}, "mtmq: run: --workers needs a value (see mtmq run --help)\n"},
      {{"run", "--capture", ""}, "mtmq: run: --capture must name a directory, got ''\n"},
      {{"run", "--frob", "1"}, "mtmq: run: unknown option '--frob' (see mtmq run --help)\n"},
      {{"replay", "--frobnicate", Dir("d")},
       "mtmq: replay: unknown option '--frobnicate' (see mtmq replay --help)\n"},
      {{"replay", Dir("a"), Dir("b")},
       "mtmq: replay: give one directory (see mtmq replay --help)\n"},
      {{"replay", Dir("none")},
       "mtmq: replay: no manifest in '" + Dir("none") + "' (capture it with mtmq run --capture)\n"},
      // Errors from the system carry its reason.
      {{"run", "--capture", file + "/sub"},
       "mtmq: run: cannot make capture directory '" + file + "/sub': Not a directory\n"},
      {{"run", "--capture", file},
       "mtmq: run: cannot write to capture directory '" + file + "': Not a directory\n"},
  };
  for (const Case& c : cases) {
    const Result r = Mtmq(c.args);
    EXPECT_EQ(r.status, 2) << c.expected;
    EXPECT_EQ(r.err, c.expected);
    EXPECT_EQ(r.out, "") << c.expected;
  }
  const Result help = Mtmq({"run", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--workers N    worker threads, 1..64"), std::string::npos);
  EXPECT_NE(help.out.find("0..100000000"), std::string::npos);
}

TEST_F(MtmqRun, OutputThatCannotBeWrittenIsAnError) {
  ASSERT_EQ(Capture(Dir("run")).status, 0);
  std::vector<std::string> run = {"run"};
  run.insert(run.end(), kSmall.begin(), kSmall.end());
  for (const auto& args : {run, {"replay", Dir("run")}, std::vector<std::string>{"--help"}}) {
    const Result r = Mtmq(args, {.before = "", .filter = "", .stdoutTo = "/dev/full"});
    EXPECT_EQ(r.status, 1) << args.front();
    EXPECT_EQ(r.err, "mtmq: cannot write to standard output: No space left on device\n")
        << args.front();
  }
}

// The library's writers do not test their writes: the run reads the
// journals back and fails when they are not whole.
TEST_F(MtmqRun, ACaptureThatCouldNotBeWrittenFails) {
  struct Case {
    const char* name;
    std::string before;     // shell commands run first
    const char* directory;  // a directory made in this journal's place
    std::string expected;   // in the last line, after "FAILED: the capture is not whole: "
  };
  const Case cases[] = {
      {"bb-is-a-directory", "", "BBRecord.xml", "/BBRecord.xml: not a regular file; "},
      {"thr-is-a-directory", "", "ThrMsgRecord.xml", "/ThrMsgRecord.xml: not a regular file; "},
      // Writes past the limit fail instead of ending the process.
      {"file-size-limit", "ulimit -f 64;", nullptr, "/BBRecord.xml holds "},
  };
  for (const Case& c : cases) {
    const std::string dir = Dir(c.name);
    if (c.directory) std::filesystem::create_directories(dir + "/" + c.directory);
    const Result r = Capture(dir, c.before);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(LastLine(r.out).rfind("FAILED: the capture is not whole: " + dir + c.expected, 0), 0u)
        << c.name << ": " << LastLine(r.out);
    EXPECT_NE(Read(dir + "/mtmq-manifest.txt").find("status failed\n"), std::string::npos);
    const Result replay = Mtmq({"replay", dir});
    EXPECT_EQ(replay.status, 2) << c.name;
    EXPECT_EQ(replay.err, "mtmq: replay: the capture into '" + dir +
                              "' failed: its journals are not whole (see " + dir + "/trace.log)\n");
  }
}

TEST_F(MtmqRun, ACaptureOntoAFullFileSystemFails) {
  const std::string dir = Dir("full");
  std::filesystem::create_directories(dir);
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a 64 KiB tmpfs here (" << std::strerror(errno)
                 << "); the file-size limit case covers a journal cut by the system";
  const Result r = Capture(dir);
  const std::string manifest = Read(dir + "/mtmq-manifest.txt");
  umount(dir.c_str());
  EXPECT_EQ(r.status, 1);
  // Which journal fills the disk first varies; the manifest cannot be completed.
  const std::string last = LastLine(r.out);
  EXPECT_EQ(last.rfind("FAILED: the capture is not whole: " + dir + "/", 0), 0u) << last;
  EXPECT_TRUE(
      last.ends_with("cannot write " + dir + "/mtmq-manifest.txt.tmp: No space left on device"))
      << last;
  // The manifest of the start stays: it says the capture never finished.
  EXPECT_NE(manifest.find("status running\n"), std::string::npos) << manifest;
}

// With too few descriptors one journal or another cannot be opened, or the
// run cannot start: never is a capture that lacks a journal called ok.
TEST_F(MtmqRun, TooFewDescriptorsNeverGiveAnOkCapture) {
  for (int limit = 9; limit <= 16; ++limit) {
    const std::string dir = Dir("fd" + std::to_string(limit));
    const Result r = Capture(dir, "ulimit -n " + std::to_string(limit) + ";");
    const std::string last = LastLine(r.out);
    // A sanitizer's own checks need descriptors too: short of them, it
    // takes sound objects for wrong ones and ends the run. The same runs
    // are checked with enough descriptors everywhere else.
    const std::string said = Read(dir + "/trace.log") + r.err;
    if (said.find("runtime error:") != std::string::npos ||
        said.find("Sanitizer") != std::string::npos)
      continue;
    if (r.status == 0) {
      EXPECT_EQ(last, "ok: nothing lost, duplicated or out of order") << limit;
      const Result check =
          Mtmq({"journal", "check", dir + "/BBRecord.xml", dir + "/ThrMsgRecord.xml"});
      EXPECT_EQ(check.status, 0) << limit << ": " << check.out;
      EXPECT_NE(check.out.find("300 messages, closed"), std::string::npos) << check.out;
      EXPECT_NE(check.out.find("4000 messages, closed"), std::string::npos) << check.out;
    } else if (r.status == 1) {
      EXPECT_EQ(last.rfind("FAILED: the capture is not whole: ", 0), 0u) << limit << ": " << last;
    } else {
      EXPECT_EQ(r.status, 2) << limit;
      EXPECT_EQ(r.err.rfind("mtmq: run: ", 0), 0u) << limit << ": " << r.err;
    }
  }
}

// SIGINT or SIGTERM: the producers stop, what they sent is delivered and
// recorded, and the capture replays. The run's memory does not grow with
// the messages asked for.
TEST_F(MtmqRun, AnInterruptedCaptureSaysSoAndReplays) {
  struct Case {
    int signal;
    std::vector<std::string> settings;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {SIGINT,
       {"--workers", "2", "--messages", "100000000", "--backbone", "100000000"},
       130,
       "interrupted by SIGINT: the producers stopped; nothing they sent was lost, duplicated or "
       "out of order"},
      {SIGTERM,
       {"--workers", "64", "--messages", "100000000", "--backbone", "100"},
       143,
       "interrupted by SIGTERM: the producers stopped; nothing they sent was lost, duplicated or "
       "out of order"},
  };
  for (const Case& c : cases) {
    const std::string dir = Dir("signal" + std::to_string(c.signal));
    const auto [status, peakKiB] = Interrupt(c.settings, dir, 100000, c.signal);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(LastLine(Read((_dir / "stdout").string())), c.line);
    EXPECT_LT(peakKiB, 1L << 20) << "KiB";
    EXPECT_NE(Read(dir + "/mtmq-manifest.txt").find("status interrupted\n"), std::string::npos);
    const Result replay = Mtmq({"replay", dir});
    EXPECT_EQ(replay.status, 0) << replay.out << replay.err;
    EXPECT_EQ(LastLine(replay.out), "ok: the replay matches the interrupted capture");
  }
}

// A capture killed at several points: its journals check as sound, cut
// short or not, and replay as far as they go. The directory held a finished
// capture before: its manifest is never checked against the new journals.
TEST_F(MtmqRun, AKilledCaptureChecksAndReplaysAsFarAsItGot) {
  const std::string dir = Dir("killed");
  ASSERT_EQ(Capture(dir).status, 0);
  for (const long bytes : {20000L, 150000L, 500000L}) {
    // The journals grow from nothing: the kill comes once the new one holds `bytes`.
    std::filesystem::remove(dir + "/ThrMsgRecord.xml");
    std::filesystem::remove(dir + "/BBRecord.xml");
    const auto [status, peakKiB] =
        Interrupt({"--workers", "2", "--messages", "100000000", "--backbone", "100000000"}, dir,
                  bytes, SIGKILL);
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_NE(Read(dir + "/mtmq-manifest.txt").find("status running\n"), std::string::npos);
    for (const char* journal : {"/BBRecord.xml", "/ThrMsgRecord.xml"}) {
      const Result check = Mtmq({"journal", "check", dir + journal});
      EXPECT_EQ(check.status, 0) << bytes << journal << ": " << check.out;
      EXPECT_EQ(check.out.rfind("ok: ", 0), 0u) << check.out;
    }
    const Result replay = Mtmq({"replay", dir});
    EXPECT_EQ(replay.status, 0) << bytes << ": " << replay.out << replay.err;
    EXPECT_EQ(LastLine(replay.out)
                  .rfind("ok: the capture did not finish; replayed what its "
                         "journals hold: ",
                         0),
              0u)
        << LastLine(replay.out);
  }
}

// A journal or manifest that is missing or damaged is an input error, told
// as `mtmq journal check` tells it, not as messages the library lost.
TEST_F(MtmqRun, ReplayReportsDamagedInputAsInput) {
  const std::string good = Dir("good");
  ASSERT_EQ(Capture(good).status, 0);
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> damage;
    std::string expected;  // after "mtmq: replay: DIR"
  };
  const auto replace = [](const std::string& path, const std::string& from, const std::string& to) {
    std::string text = Read(path);
    text.replace(text.find(from), from.size(), to);
    std::ofstream(path) << text;
  };
  const Case cases[] = {
      {"missing", [](const std::string& d) { std::filesystem::remove(d + "/BBRecord.xml"); },
       "/BBRecord.xml: cannot open: No such file or directory\n"},
      {"damaged",
       [&](const std::string& d) {
         replace(d + "/BBRecord.xml", "<CONTENT  mess=\"00 ", "<CONTENT  mess=\"");
       },
       "/BBRecord.xml: line 4: message 1 (from line 3): BBRecord error : binary message read "
       "size differs from declared size <20>\n"},
      {"fifo",
       [](const std::string& d) {
         std::filesystem::remove(d + "/ThrMsgRecord.xml");
         mkfifo((d + "/ThrMsgRecord.xml").c_str(), 0600);
       },
       "/ThrMsgRecord.xml: not a regular file\n"},
      {"manifest-workers",
       [&](const std::string& d) {
         replace(d + "/mtmq-manifest.txt", "workers 2", "workers 1000000000");
       },
       "/mtmq-manifest.txt: workers '1000000000' is out of range (1..64)\n"},
  };
  for (const Case& c : cases) {
    const std::string dir = Dir(c.name);
    std::filesystem::copy(good, dir);
    c.damage(dir);
    const Result r = Mtmq({"replay", dir});
    EXPECT_EQ(r.status, 2) << c.name;
    const std::string prefix = std::string(c.name).starts_with("manifest")
                                   ? "mtmq: replay: damaged manifest "
                                   : "mtmq: replay: ";
    EXPECT_EQ(r.err, prefix + dir + c.expected) << c.name;
  }
}

}  // namespace
