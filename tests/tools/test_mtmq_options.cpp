// Tests of how every mtmq command reads its words: --help after any
// subcommand, one line with status 2 for an option that is unknown, lacks
// its value or takes none, counts with or without commas, and one wording
// for a path that cannot be read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mtmq_child.h"

namespace {

struct Subcommand {
  const char* name;
  std::vector<std::string> words;
  const char* usage;    // how its help begins
  const char* command;  // how its lines name it
};

const Subcommand kSubcommands[] = {
    {"run", {"run"}, "usage: mtmq run ", "run"},
    {"replay", {"replay"}, "usage: mtmq replay DIR\n", "replay"},
    {"journal_dump", {"journal", "dump"}, "usage: mtmq journal dump|check|stats ", "journal"},
    {"journal_check", {"journal", "check"}, "usage: mtmq journal dump|check|stats ", "journal"},
    {"journal_stats", {"journal", "stats"}, "usage: mtmq journal dump|check|stats ", "journal"},
    {"trace_summary", {"trace", "summary"}, "usage: mtmq trace summary FILE ", "trace summary"},
    {"trace_plot", {"trace", "plot"}, "usage: mtmq trace summary FILE ", "trace plot"},
};

class MtmqOptions : public MtmqTest, public testing::WithParamInterface<Subcommand> {
 protected:
  Result Run(const std::vector<std::string>& more) {
    std::vector<std::string> words = GetParam().words;
    words.insert(words.end(), more.begin(), more.end());
    return Mtmq(words);
  }
};

// Help comes alone on standard output, before an operand or after one.
TEST_P(MtmqOptions, HelpIsPrintedWhereverItComes) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"operand", "--help"}, {"--", "--help"}};
  for (const auto& args : cases) {
    const Result r = Run(args);
    // After "--", "--help" is an operand: the command runs on it.
    if (args.front() == "--") {
      EXPECT_EQ(r.out.find("usage: "), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 0) << args.front() << r.err;
    EXPECT_EQ(r.out.rfind(GetParam().usage, 0), 0u) << args.front() << ": " << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// An option the command does not know, long, long with a value or short.
TEST_P(MtmqOptions, AnUnknownOptionIsOneLineWithStatusTwo) {
  const std::string see = std::string(" (see mtmq ") + GetParam().command + " --help)\n";
  for (const char* bogus : {"--bogus", "--bogus=1", "-Z"}) {
    const Result r = Run({"operand", bogus});
    EXPECT_EQ(r.status, 2) << bogus;
    EXPECT_EQ(r.err, std::string("mtmq: ") + GetParam().command + ": unknown option '" + bogus +
                         "'" + see);
    EXPECT_EQ(r.out, "") << bogus;
  }
  const Result r = Run({"--help=yes"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, std::string("mtmq: ") + GetParam().command + ": --help takes no value" + see);
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, MtmqOptions, testing::ValuesIn(kSubcommands),
                         [](const testing::TestParamInfo<Subcommand>& param) {
                           return std::string(param.param.name);
                         });

class MtmqWords : public MtmqTest {};

TEST_F(MtmqWords, AValueMissingOrNotTakenIsOneLineWithStatusTwo) {
  ExpectUsageErrors({
      {{"run", "--quiet=1"}, "mtmq: run: --quiet takes no value (see mtmq run --help)\n"},
      {{"run", "--trace"}, "mtmq: run: --trace needs a value (see mtmq run --help)\n"},
      {{"run", "extra"}, "mtmq: run: unexpected 'extra' (see mtmq run --help)\n"},
      {{"trace", "plot", "t.json", "-o"},
       "mtmq: trace plot: --output needs a value (see mtmq trace plot --help)\n"},
      {{"trace", "summary", "--json=yes", "t.json"},
       "mtmq: trace summary: --json takes no value (see mtmq trace summary --help)\n"},
      {{"trace", "summary", "a.json", "b.json"},
       "mtmq: trace summary: unexpected 'b.json' (see mtmq trace --help)\n"},
      {{"journal", "check", "--json=1", "j.xml"},
       "mtmq: journal: --json takes no value (see mtmq journal --help)\n"},
  });
}

// A count is written as the tool writes counts, or with digits alone; a
// value comes after a space or an '='.
TEST_F(MtmqWords, CountsAreReadWithOrWithoutCommas) {
  for (const std::vector<std::string>& messages : {std::vector<std::string>{"--messages", "1,000"},
                                                   {"--messages", "1000"},
                                                   {"--messages=1,000"}}) {
    std::vector<std::string> args = {"run", "--workers", "1", "--backbone=0"};
    args.insert(args.end(), messages.begin(), messages.end());
    const Result r = Mtmq(args);
    EXPECT_EQ(r.status, 0) << messages.back() << r.err;
    EXPECT_EQ(r.out.rfind("mtmq run: 1 workers x 1,000 messages, 0 backbone messages, ", 0), 0u)
        << r.out;
  }
  for (const char* refused : {"1,00", ",100", "1,0000", "1,,000", "1000,", "-1", "+5", "1e3", ""}) {
    const Result r = Mtmq({"run", "--messages", refused});
    EXPECT_EQ(r.status, 2) << refused;
    EXPECT_EQ(r.err,
              "mtmq: run: --messages must be 0..100,000,000, got " + std::string(refused) + "\n");
  }
}

// Every command that reads a path says why it cannot, in the same words.
TEST_F(MtmqWords, APathThatCannotBeReadIsSaidAlike) {
  const std::string missing = (_dir / "missing").string();
  const std::string out = (_dir / "out.svg").string();
  const std::string tail = missing + ": cannot read: No such file or directory\n";
  ExpectUsageErrors({
      {{"replay", missing}, "mtmq: replay: " + tail},
      {{"journal", "check", missing}, "mtmq: " + tail},
      {{"journal", "dump", missing}, "mtmq: " + tail},
      {{"journal", "stats", missing}, "mtmq: " + tail},
      {{"trace", "summary", missing}, "mtmq: trace summary: " + tail},
      {{"trace", "plot", missing, "-o", out}, "mtmq: trace plot: " + tail},
  });
}

}  // namespace
