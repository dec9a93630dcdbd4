// Runs the mtmq program as a child process, in bash, from a scratch
// directory of its own: what tests of every mtmq command share.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

struct Result {
  int status = -1;  // the exit status; 128 + N for a child killed by signal N
  std::string out;
  std::string err;
};

// How the shell runs the child.
struct Shell {
  std::string before;    // commands run first, as "ulimit -f 16;"
  std::string filter;    // a command that standard output is piped into
  std::string stdoutTo;  // where standard output goes instead of a file read back
};

class MtmqTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "mtmqtest.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    _dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(_dir); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (_dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // A word for the shell, in single quotes.
  static std::string Quote(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }

  // `mtmq <args>`. A program that blocks fails with status 124 instead of
  // holding the test. A slow run (a sanitizer's build on a small machine)
  // would put progress lines among those a test expects on standard error:
  // none come unless the test's `before` asks for them.
  Result Mtmq(const std::vector<std::string>& args, const Shell& shell = {}) {
    std::string command = "timeout -k 5 120 " + Quote(MTMQ_PATH);
    for (const std::string& arg : args) command += " " + Quote(arg);
    const std::string out = (_dir / "stdout").string(), err = (_dir / "stderr").string();
    if (!shell.filter.empty()) command = "set -o pipefail; " + command + " | " + shell.filter;
    command = "export MTMQ_TEST_PROGRESS_MS=3600000; " + shell.before + command + " >" + Quote(shell.stdoutTo.empty() ? out : shell.stdoutTo) +
              " 2>" + Quote(err);
    std::remove(out.c_str());
    const int raw = std::system(("bash -c " + Quote(command)).c_str());
    Result result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = Read(out);
    result.err = Read(err);
    return result;
  }

  // `value` as mtmq writes a count: 1234567 as "1,234,567".
  static std::string Count(long value) {
    std::string text = std::to_string(value);
    for (auto at = static_cast<long>(text.size()) - 3; at > (value < 0 ? 1 : 0); at -= 3)
      text.insert(static_cast<std::size_t>(at), ",");
    return text;
  }

  // A command line and the one line on standard error that it must fail
  // with, with status 2 and nothing on standard output.
  struct UsageCase {
    std::vector<std::string> args;
    std::string expected;
  };
  void ExpectUsageErrors(const std::vector<UsageCase>& cases) {
    for (const UsageCase& c : cases) {
      const Result r = Mtmq(c.args);
      EXPECT_EQ(r.status, 2) << c.expected;
      EXPECT_EQ(r.err, c.expected);
      EXPECT_EQ(r.out, "") << c.expected;
    }
  }

  static std::string Read(const std::string& path) {
    std::string text;
    if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
      char buffer[4096];
      std::size_t got = 0;
      while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, got);
      std::fclose(in);
    }
    return text;
  }

  std::filesystem::path _dir;
};
