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

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mtmq_child.h"

namespace {

// Small enough for a 2-core machine under a sanitizer.
const std::vector<std::string> kSmall = {"--workers", "2",          "--messages",
                                         "2000",      "--backbone", "300"};

// A petabyte, for MTMQ_TEST_FREE_BYTES: free space that lets any capture start.
const char kRoomEnough[] = "1000000000000000";

std::string LastLine(const std::string& text) {
  const std::size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  const std::size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

class MtmqRun : public MtmqTest {
 protected:
  std::string Dir(const std::string& name) { return (_dir / name).string(); }

  // Makes `dir` and mounts a tmpfs of 64 KiB on it; false, with errno set,
  // where that is not allowed.
  static bool MountSmallFileSystem(const std::string& dir) {
    std::filesystem::create_directories(dir);
    return mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
  }

  Result Capture(const std::string& dir, const std::string& before = "") {
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), kSmall.begin(), kSmall.end());
    args.insert(args.end(), {"--capture", dir});
    return Mtmq(args, {.before = before, .filter = "", .stdoutTo = ""});
  }

  // Replays `dir`, a capture that did not finish: the replay must say so
  // and go as far as its journals do, what they hold starting with
  // `holding` in the last line. `label` names the case in failures.
  void ExpectUnfinishedReplay(const std::string& dir, const std::string& holding,
                              const std::string& label) {
    const Result replay = Mtmq({"replay", dir});
    EXPECT_EQ(replay.status, 0) << label << ": " << replay.out << replay.err;
    EXPECT_EQ(
        LastLine(replay.out)
            .rfind("ok: the capture did not finish; replayed what its journals hold: " + holding,
                   0),
        0u)
        << label << ": " << LastLine(replay.out);
  }

  // Starts a long capture into `dir`, waits until its thread-message
  // journal holds `bytes` (and its backbone journal its opening lines,
  // when `backbone`), sends `signal` and gives the exit status (128 + the
  // signal for a child it killed) and the child's peak memory. The run
  // asked for would not fit on the device, and is stopped long before it
  // fills it: it is told of room enough to start.
  std::pair<int, long> Interrupt(const std::vector<std::string>& settings, const std::string& dir,
                                 long bytes, int signal, bool backbone = true) {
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
      setenv("MTMQ_TEST_FREE_BYTES", kRoomEnough, 1);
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
      if (holds(dir + "/ThrMsgRecord.xml", bytes) && (!backbone || holds(dir + "/BBRecord.xml", 1)))
        break;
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
       "mtmq: run: --messages must be 0..100,000,000, got 100000001\n"},
      {{"run", "--backbone", "x"}, "mtmq: run: --backbone must be 0..100,000,000, got x\n"},
      {{"run", "--workers"}, "mtmq: run: --workers needs a value (see mtmq run --help)\n"},
      {{"run", "--capture", ""}, "mtmq: run: --capture must name a directory, got ''\n"},
      {{"run", "--frob", "1"}, "mtmq: run: unknown option '--frob' (see mtmq run --help)\n"},
      {{"replay", "--frobnicate", Dir("d")},
       "mtmq: replay: unknown option '--frobnicate' (see mtmq replay --help)\n"},
      {{"replay", Dir("a"), Dir("b")},
       "mtmq: replay: give one directory (see mtmq replay --help)\n"},
      {{"replay", Dir("none")},
       "mtmq: replay: " + Dir("none") + ": cannot read: No such file or directory\n"},
      {{"replay", file}, "mtmq: replay: " + file + ": cannot read: Not a directory\n"},
      {{"replay", _dir.string()},
       "mtmq: replay: no manifest in '" + _dir.string() +
           "' (capture it with mtmq run --capture)\n"},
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
  EXPECT_NE(help.out.find("0..100,000,000"), std::string::npos);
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
  if (!MountSmallFileSystem(dir))
    GTEST_SKIP() << "cannot mount a 64 KiB tmpfs here (" << std::strerror(errno)
                 << "); the file-size limit case covers a journal cut by the system";
  // Told of room enough, the run starts, as one does when the device fills
  // after its start.
  const Result r = Capture(dir, std::string("export MTMQ_TEST_FREE_BYTES=") + kRoomEnough + ";");
  const std::string manifest = Read(dir + "/mtmq-manifest.txt");
  const Result replay = Mtmq({"replay", dir});
  umount(dir.c_str());
  EXPECT_EQ(r.status, 1);
  // Which journal fills the disk first varies; the manifest is written
  // all the same, into the room the run kept for it when it started.
  const std::string last = LastLine(r.out);
  EXPECT_EQ(last.rfind("FAILED: the capture is not whole: " + dir + "/", 0), 0u) << last;
  EXPECT_EQ(last.find("mtmq-manifest"), std::string::npos) << last;
  EXPECT_NE(manifest.find("status failed\n"), std::string::npos) << manifest;
  EXPECT_EQ(replay.status, 2) << replay.out;
  EXPECT_EQ(replay.err.rfind("mtmq: replay: the capture into '" + dir + "' failed", 0), 0u)
      << replay.err;
}

// In a capture directory that others can write, a symbolic link planted
// under the name of a file the capture writes would make the capture
// create or overwrite the file it points to. The run refuses, naming the
// file: before it starts for its own files, at its end for the journals,
// which the library refuses to create.
TEST_F(MtmqRun, ACaptureNeverWritesThroughASymbolicLink) {
  struct Case {
    const char* file;
    int status;
    bool atTheEnd;  // told in the last line of the report, else on standard error
  };
  const Case cases[] = {
      {"BBRecord.xml", 1, true},
      {"ThrMsgRecord.xml", 1, true},
      {"trace.log", 2, false},
      {"mtmq-manifest.txt.tmp", 2, false},
  };
  const std::string kTheirs = "someone else's file\n";
  for (const Case& c : cases) {
    for (const bool toAFile : {true, false}) {
      const std::string name = std::string(c.file) + (toAFile ? "-to-a-file" : "-to-nothing");
      const std::string dir = Dir(name);
      const std::string target = Dir(name + "-target");
      std::filesystem::create_directories(dir);
      if (toAFile) Write(name + "-target", kTheirs);
      std::filesystem::create_symlink(target, dir + "/" + c.file);
      const Result r = Capture(dir);
      EXPECT_EQ(r.status, c.status) << name << ": " << r.out << r.err;
      const std::string refusal =
          dir + "/" + c.file + ": it is a symbolic link, which mtmq does not write through";
      if (c.atTheEnd)
        EXPECT_EQ(LastLine(r.out).rfind("FAILED: the capture is not whole: " + refusal, 0), 0u)
            << name << ": " << LastLine(r.out);
      else
        EXPECT_EQ(r.err, "mtmq: run: cannot write " + refusal + "\n") << name;
      EXPECT_EQ(Read(target), toAFile ? kTheirs : "") << name;
      EXPECT_EQ(std::filesystem::exists(target), toAFile) << name;
      EXPECT_TRUE(std::filesystem::is_symlink(dir + "/" + c.file)) << name;
      // The manifest is made through its temporary file: without that, none.
      const std::string manifest = Read(dir + "/mtmq-manifest.txt");
      if (c.file == std::string("mtmq-manifest.txt.tmp"))
        EXPECT_EQ(manifest, "") << name;
      else
        EXPECT_NE(manifest.find("status failed\n"), std::string::npos) << name << ": " << manifest;
    }
  }
}

// A run that cannot start, or cannot make one of its threads, ends with an
// error (status 2), its manifest says it failed, and replay refuses it.
// The threads already made stop as on an interruption, and what they sent
// is delivered before the run ends.
TEST_F(MtmqRun, ARunThatCannotStartSaysSoInItsManifest) {
  const std::string cannotStartAThread =
      "mtmq: run: cannot start a thread: Resource temporarily unavailable\n";
  // The Nth thread the run makes fails: the workers are made first, then
  // the backbone peer.
  const auto failing = [](int n) {
    return "export LD_PRELOAD=" + Quote(MTMQ_FAILING_THREAD_PATH) +
           " MTMQ_TEST_FAILING_THREAD=" + std::to_string(n) +
           " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\";";
  };
  struct Case {
    const char* name;
    std::string before;
    std::string workers;
    std::string err;
    std::string orErr = "";  // another line the case may end with
  };
  const Case cases[] = {
      {"descriptors", "ulimit -n 8;", "2",
       "mtmq: run: the queue cannot react from the main loop\n"},
      // A few 8 MiB stacks fit, not 64; or they fit, and a message does not.
      {"address-space", "ulimit -v 40000;", "64", cannotStartAThread,
       "mtmq: run: out of memory: a producer could not make its messages\n"},
      // Not even one stack of 1 TiB.
      {"stack-size", "ulimit -s 1073741824;", "4", cannotStartAThread},
      {"first-worker", failing(1), "4", cannotStartAThread},
      {"third-worker", failing(3), "4", cannotStartAThread},
      {"backbone-peer", failing(5), "4", cannotStartAThread},
  };
  for (const Case& c : cases) {
    const std::string dir = Dir(c.name);
    // More messages than a worker may have on their way: the workers made
    // wait for the main loop when the thread fails, and must be stopped.
    const Result r = Mtmq({"run", "--workers", c.workers, "--messages", "2000", "--backbone", "300",
                           "--capture", dir},
                          {.before = c.before, .filter = "", .stdoutTo = ""});
    // A sanitizer cannot start within such limits, or, short of
    // descriptors, takes sound objects for wrong ones.
    const std::string said = Read(dir + "/trace.log") + r.err;
    if (said.find("runtime error:") != std::string::npos ||
        said.find("Sanitizer") != std::string::npos ||
        said.find("error while loading shared libraries") != std::string::npos)
      continue;
    // Where the system overcommits without limit, a 1 TiB stack is made.
    if (c.name == std::string("stack-size") && r.status == 0) continue;
    EXPECT_EQ(r.status, 2) << c.name << ": " << r.out << r.err;
    EXPECT_TRUE(r.err == c.err || (!c.orErr.empty() && r.err == c.orErr))
        << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(Read(dir + "/mtmq-manifest.txt").find("status failed\n"), std::string::npos)
        << c.name;
    const Result replay = Mtmq({"replay", dir});
    EXPECT_EQ(replay.status, 2) << c.name << ": " << replay.out;
    EXPECT_EQ(replay.err.rfind("mtmq: replay: the capture into '" + dir + "' failed", 0), 0u)
        << c.name << ": " << replay.err;
  }
}

// A manifest that says "running" with no journal beside it comes from a
// capture that died before it recorded anything, and could not say so:
// there is nothing to replay, which is not an ok replay.
TEST_F(MtmqRun, ReplayRefusesAnUnfinishedCaptureWithoutJournals) {
  const std::string dir = Dir("unfinished");
  std::filesystem::create_directories(dir);
  Write("unfinished/mtmq-manifest.txt",
        "backbone.messages 300\nstatus running\nthread.queue mtmq.thread\nworkers 2\n"
        "workers.messages 2000\n");
  const Result r = Mtmq({"replay", dir});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.err, "mtmq: replay: the capture into '" + dir +
                       "' did not finish and left no journal (see " + dir + "/trace.log)\n");
}

// A second capture into a directory starts from journals of its own: the
// files of the first are removed, and the run says which. Without
// backbone messages it makes no backbone journal, so the first run's must
// not stay, for the finished run's check nor for a killed run's replay.
TEST_F(MtmqRun, ACaptureIntoAReusedDirectoryRemovesTheEarlierOnesFiles) {
  const std::vector<std::string> noBackbone = {"--workers", "2",          "--messages",
                                               "2000",      "--backbone", "0"};
  {
    const std::string dir = Dir("finished");
    ASSERT_EQ(Capture(dir).status, 0);
    ASSERT_EQ(Mtmq({"replay", dir}).status, 0);
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), noBackbone.begin(), noBackbone.end());
    args.insert(args.end(), {"--capture", dir});
    const Result r = Mtmq(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "mtmq: run: removed the files of an earlier capture from " + dir +
                         ": BBRecord.xml, ThrMsgRecord.xml, mtmq-manifest.txt, trace.log, "
                         "replay-trace.log\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/BBRecord.xml"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/replay-trace.log"));
    const Result replay = Mtmq({"replay", dir});
    EXPECT_EQ(replay.status, 0) << replay.out << replay.err;
    EXPECT_EQ(LastLine(replay.out), "ok: the replay matches the capture");
  }
  {
    const std::string dir = Dir("killed");
    ASSERT_EQ(Capture(dir).status, 0);
    // The kill comes once the new run's thread-message journal has grown.
    std::filesystem::remove(dir + "/ThrMsgRecord.xml");
    const auto [status, peakKiB] =
        Interrupt({"--workers", "2", "--messages", "100000000", "--backbone", "0"}, dir, 20000,
                  SIGKILL, false);
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(dir + "/BBRecord.xml"));
    ExpectUnfinishedReplay(dir, "0 backbone messages, ", "killed");
  }
}

// A trace that was asked for and could not be written whole fails the run.
TEST_F(MtmqRun, ATraceThatCannotBeWrittenFailsTheRun) {
  std::vector<std::string> args = {"run"};
  args.insert(args.end(), kSmall.begin(), kSmall.end());
  args.insert(args.end(), {"--trace", "/dev/full"});
  const Result r = Mtmq(args);
  EXPECT_EQ(r.status, 1) << r.out;
  // The trace's writer may say why first.
  EXPECT_TRUE(r.err.ends_with("mtmq: run: the trace could not be written whole to '/dev/full'\n"))
      << r.err;
  EXPECT_EQ(LastLine(r.out), "FAILED: the trace could not be written whole to '/dev/full'");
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
      EXPECT_NE(check.out.find("4,000 messages, closed"), std::string::npos) << check.out;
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
    ExpectUnfinishedReplay(dir, "", std::to_string(bytes));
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
       "/BBRecord.xml: cannot read: No such file or directory\n"},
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

namespace {

// The number written just before `marker` in `text`, commas and all; -1
// when the marker is not there.
long NumberBefore(const std::string& text, const std::string& marker) {
  const std::size_t end = text.find(marker);
  if (end == std::string::npos) return -1;
  std::size_t begin = end;
  while (begin > 0 &&
         (std::isdigit(static_cast<unsigned char>(text[begin - 1])) || text[begin - 1] == ','))
    --begin;
  std::string digits = text.substr(begin, end - begin);
  std::erase(digits, ',');
  return digits.empty() ? -1 : std::stol(digits);
}

// What `mtmq run --help` says a capture writes per message.
struct Cost {
  long thread = -1, backbone = -1;
};
Cost HelpCost(const std::string& help) {
  return {NumberBefore(help, " bytes per thread message"),
          NumberBefore(help, " per backbone message")};
}

// kSmall's messages: 2 workers x 2000 thread messages, 300 backbone ones.
constexpr long kSmallThread = 4000, kSmallBackBone = 300;

}  // namespace

// The bytes per message that the help states are those a capture writes:
// the thread messages' journal, the backbone's and its record traces.
TEST_F(MtmqRun, HelpStatesWhatACaptureWritesPerMessage) {
  const Cost cost = HelpCost(Mtmq({"run", "--help"}).out);
  ASSERT_GT(cost.thread, 0);
  ASSERT_GT(cost.backbone, 0);
  const std::string dir = Dir("measured");
  const Result r = Mtmq({"run", "--workers", "2", "--messages", "5000", "--backbone", "2000",
                         "--capture", dir, "--quiet"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto size = [](const std::string& path) {
    return static_cast<double>(std::filesystem::file_size(path));
  };
  EXPECT_NEAR(size(dir + "/ThrMsgRecord.xml") / 10000, static_cast<double>(cost.thread),
              0.05 * static_cast<double>(cost.thread));
  EXPECT_NEAR((size(dir + "/BBRecord.xml") + size(dir + "/trace.log")) / 2000,
              static_cast<double>(cost.backbone), 0.1 * static_cast<double>(cost.backbone));
}

// A capture whose estimate is more than the room it has is refused before
// anything is written, with both figures; one that fits runs. The figures
// per message are those of the help.
TEST_F(MtmqRun, ACaptureThatCannotFitIsRefusedBeforeAnythingIsWritten) {
  const Cost cost = HelpCost(Mtmq({"run", "--help"}).out);
  const long needed = kSmallThread * cost.thread + kSmallBackBone * cost.backbone;
  const struct {
    long free;
    bool fits;
  } cases[] = {{0, false}, {needed - 1, false}, {needed, true}};
  for (const auto& c : cases) {
    const std::string dir = Dir("room" + std::to_string(c.free));
    const Result r = Capture(dir, "export MTMQ_TEST_FREE_BYTES=" + std::to_string(c.free) + ";");
    if (c.fits) {
      EXPECT_EQ(r.status, 0) << c.free << r.out << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 2) << c.free;
    EXPECT_EQ(r.err, "mtmq: run: the capture needs about " + Count(needed) + " bytes and only " +
                         Count(c.free) + " are free for it in '" + dir +
                         "' (see mtmq run --help)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir)) << c.free;
  }
}

// An earlier capture's files, which a capture removes, are room of its
// own; refused, it leaves them as they were.
TEST_F(MtmqRun, TheFilesOfAnEarlierCaptureAreRoomForTheNext) {
  const Cost cost = HelpCost(Mtmq({"run", "--help"}).out);
  const long needed = kSmallThread * cost.thread + kSmallBackBone * cost.backbone;
  const std::string dir = Dir("again");
  ASSERT_EQ(Capture(dir).status, 0);
  long earlier = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    earlier += static_cast<long>(entry.file_size());
  ASSERT_LT(earlier, needed) << "the test needs a capture of the same settings to need more";
  const std::string manifest = Read(dir + "/mtmq-manifest.txt");
  const Result refused =
      Capture(dir, "export MTMQ_TEST_FREE_BYTES=" + std::to_string(needed - earlier - 1) + ";");
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_EQ(Read(dir + "/mtmq-manifest.txt"), manifest);
  const Result replay = Mtmq({"replay", dir});
  EXPECT_EQ(LastLine(replay.out), "ok: the replay matches the capture") << replay.err;
  const Result fits =
      Capture(dir, "export MTMQ_TEST_FREE_BYTES=" + std::to_string(needed - earlier) + ";");
  EXPECT_EQ(fits.status, 0) << fits.out << fits.err;
}

// The room is the free space of the directory's file system, as the
// system tells it: a capture onto a 64 KiB file system is refused.
TEST_F(MtmqRun, ACaptureOntoASmallFileSystemIsRefused) {
  const std::string dir = Dir("small");
  if (!MountSmallFileSystem(dir))
    GTEST_SKIP() << "cannot mount a 64 KiB tmpfs here (" << std::strerror(errno)
                 << "); the fake free space covers the refusal";
  const Result r = Capture(dir);
  const bool empty = std::filesystem::is_empty(dir);
  umount(dir.c_str());
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.err.rfind("mtmq: run: the capture needs about ", 0), 0u) << r.err;
  EXPECT_LE(NumberBefore(r.err, " are free for it in '" + dir + "'"), 64L << 10) << r.err;
  EXPECT_TRUE(empty);
}

// Off a terminal, a run says how far it is in lines of their own on
// standard error (here at every turn of its loop), the last of them with
// all of its messages; --quiet says nothing.
TEST_F(MtmqRun, ProgressLinesAppearOffATerminalAndNotWithQuiet) {
  const std::string total = Count(2 * kSmallThread + kSmallBackBone);
  std::vector<std::string> args = {"run"};
  args.insert(args.end(), kSmall.begin(), kSmall.end());
  const Shell shell{.before = "export MTMQ_TEST_PROGRESS_MS=0;", .filter = "", .stdoutTo = ""};
  const Result r = Mtmq(args, shell);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.err);
  long count = 0, last = -1;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_EQ(line.rfind("mtmq: run: ", 0), 0u) << line;
    EXPECT_NE(line.find(" of " + total + " messages delivered, "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" left") || line.ends_with("time left unknown")) << line;
    const long delivered = NumberBefore(line, " of " + total);
    EXPECT_GE(delivered, last) << line;
    last = delivered;
  }
  EXPECT_GE(count, 1);

  args.push_back("--quiet");
  const Result quiet = Mtmq(args, shell);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
}

// On a terminal the line is drawn over in place, and cleared at the end.
TEST_F(MtmqRun, OnATerminalTheProgressLineIsDrawnInPlaceAndCleared) {
  if (std::system("script --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "script(1) is not installed to give the run a terminal";
  std::string run = "MTMQ_TEST_PROGRESS_MS=0 " + Quote(MTMQ_PATH) + " run";
  for (const std::string& word : kSmall) run += " " + word;
  const std::string screen = (_dir / "screen").string();
  const std::string command =
      "timeout -k 5 120 script -qec " + Quote(run + " >/dev/null") + " /dev/null >" + Quote(screen);
  const int status = std::system(("bash -c " + Quote(command)).c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string drawn = Read(screen);
  EXPECT_EQ(drawn.rfind("\r  ", 0), 0u) << drawn;
  EXPECT_NE(drawn.find(" messages delivered, "), std::string::npos) << drawn;
  EXPECT_EQ(drawn.find('\n'), std::string::npos) << "drawn in place: " << drawn;
  EXPECT_TRUE(drawn.ends_with("\033[K\r\033[K")) << drawn;
}
