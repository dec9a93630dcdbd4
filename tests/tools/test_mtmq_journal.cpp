// Tests of `mtmq journal`: the program runs on small BBRecord and
// ThrMsgRecord journals written here in the writers' format.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mtmq_child.h"

namespace {

const char kHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ROOT>\n";

// Each byte becomes two lowercase hex digits and a blank, the last byte included: "ab\n" gives
// mess="61 62 0a ". No bytes give mess="".
std::string Content(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "<CONTENT  mess=\"";
  for (const char ch : bytes) {
    // Where char is signed, 0xff would be -1 and its shifted value would index before kDigits. As
    // unsigned it splits into 15 and 15, "ff".
    const auto c = static_cast<unsigned char>(ch);
    text += {kDigits[c >> 4], kDigits[c & 0xf], ' '};
  }
  return text + "\" />\n";
}

// One message of each journal, as its writer puts it down.
std::string BBMessage(const std::string& name, int sync, const std::string& bytes) {
  // The declared size is taken from the bytes, so a message built here agrees with its content.
  // Tests that need a wrong size write the element by hand or cut digits out of the finished text.
  // The blank before the quote that closes the class name belongs to the format; the dump prints
  // the name without it.
  return "<MESSAGE classname=\"" + name + " \" sync=\"" + std::to_string(sync) + "\" size=\"" +
         std::to_string(bytes.size()) + "\" >\n" + Content(bytes) + "</MESSAGE>\n";
}
// Three lines, as for BBMessage: the element, its content and the closing tag. Changing that
// number shifts the line numbers expected in the tests below.
std::string ThrMessage(const std::string& name, const std::string& load, int version,
                       const std::string& bytes) {
  return "<MESSAGE classname=\"" + name + " \" loadname=\"" + load + " \" size=\"" +
         std::to_string(bytes.size()) + "\" version=\"" + std::to_string(version) + "\" >\n" +
         Content(bytes) + "</MESSAGE>\n";
}
// Gives only the opening line. The caller adds the messages and the closing "</STATE>", and must
// keep `count` equal to the messages that follow if the state is to be sound.
std::string State(const std::string& queue, int count) {
  return "<STATE qName=\"" + queue + " \"  nb_elem=\"" + std::to_string(count) + "\" >\n";
}

// Lines 3-5 and 6-8; closed at line 9.
const std::string kBBJournal = kHeader + BBMessage("Ping", 0, "ab\n") +
                               BBMessage("Pong", 7, std::string("Hello, journal!!\0\xff", 18)) +
                               "</ROOT>\n";
// State 1 at lines 3-10, state 2 at lines 11-15; not closed, as after a
// capture that was stopped.
const std::string kThrJournal =
    kHeader + State("Main", 2) + ThrMessage("Tick", "libtick", 2, "\x01\x02\x03") +
    ThrMessage("Tock", "libtock", 1, "ok") + "</STATE>\n" + State("Work", 1) +
    ThrMessage("Tick", "libtick", 2, "\x04") + "</STATE>\n";

// Only the ends of lines change. A newline inside a message is stored as the digits "0a", so the
// message bytes and their declared sizes stay right.
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// GoogleTest makes a new fixture object for each test, so each has its own scratch directory and
// tests can use the same file names without meeting each other's journals.
class MtmqJournal : public MtmqTest {
 protected:
  // `mtmq journal <args>`, its output piped into `filter` when one is given.
  Result Run(const std::vector<std::string>& args, const std::string& filter = "") {
    std::vector<std::string> words = {"journal"};
    words.insert(words.end(), args.begin(), args.end());
    return Mtmq(words, {.before = "", .filter = filter, .stdoutTo = ""});
  }

  // `mtmq journal dump` of one journal, `name` in the scratch directory:
  // status 0, nothing on standard error, `expected` on standard output.
  void ExpectDump(const std::string& name, const std::string& journal,
                  const std::string& expected) {
    // Write puts the journal down first and returns its full path, which becomes the FILE
    // argument.
    const Result r = Run({"dump", Write(name, journal)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected);
  }
};

TEST_F(MtmqJournal, DumpsABBRecordJournal) {
  // A row holds 16 bytes, with a wider gap after the eighth. The 18 bytes of Pong therefore take a
  // second row at offset 0x10 with two bytes, padded so that the text column stays in place. Bytes
  // 0a, 00 and ff have no printable form and show as dots.
  ExpectDump("BBRecord.xml", kBBJournal,
             "message 1: class=Ping sync=0 size=3\n"
             "00000000  61 62 0a                                          |ab.|\n"
             "\n"
             "message 2: class=Pong sync=7 size=18\n"
             "00000000  48 65 6c 6c 6f 2c 20 6a  6f 75 72 6e 61 6c 21 21  |Hello, journal!!|\n"
             "00000010  00 ff                                             |..|\n");
}

TEST_F(MtmqJournal, DumpsAThrMsgRecordJournal) {
  // Messages are numbered through the whole journal and do not restart with a state: the only
  // message of state 2 is message 3. The state number and the queue come from the enclosing STATE
  // element.
  ExpectDump("ThrMsgRecord.xml", kThrJournal,
             "message 1: state=1 queue=Main class=Tick load=libtick version=2 size=3\n"
             "00000000  01 02 03                                          |...|\n"
             "\n"
             "message 2: state=1 queue=Main class=Tock load=libtock version=1 size=2\n"
             "00000000  6f 6b                                             |ok|\n"
             "\n"
             "message 3: state=2 queue=Work class=Tick load=libtick version=2 size=1\n"
             "00000000  04                                                |.|\n");
}

TEST_F(MtmqJournal, DumpsJsonOneMessageALine) {
  // Here the data is one run of hex digits without blanks, and the size still counts bytes: size 3
  // goes with the six digits 61620a.
  const Result r = Run({"dump", "--json", Write("BBRecord.xml", kBBJournal)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\"message\":1,\"class\":\"Ping\",\"sync\":0,\"size\":3,\"data\":\"61620a\"}\n"
            "{\"message\":2,\"class\":\"Pong\",\"sync\":7,\"size\":18,"
            "\"data\":\"48656c6c6f2c206a6f75726e616c212100ff\"}\n");
}

TEST_F(MtmqJournal, JsonOutputParses) {
#ifndef PYTHON3_PATH
  // PYTHON3_PATH comes from the build. Without it the test is reported as skipped, not as passed.
  GTEST_SKIP() << "no Python interpreter";
#else
  // Names with a quote, a backslash and a byte that is not UTF-8.
  const std::string odd =
      Write("odd.xml", kHeader + State("q\"\\\x01\xe9", 1) +
                           ThrMessage("C\xc3\xa9", "l\x7f", 1, "x") + "</STATE>\n");
  const std::vector<std::string> files = {Write("BBRecord.xml", kBBJournal),
                                          Write("ThrMsgRecord.xml", kThrJournal), odd};
  // Every line must parse by itself, since json.loads raises an error on a bad one and Python then
  // exits with a status other than 0. The test of `n` makes empty output fail too, which would
  // otherwise pass with nothing parsed.
  const std::string parse = Quote(PYTHON3_PATH) +
                            " -c 'import json,sys; n=[json.loads(l) for l in sys.stdin]; "
                            "sys.exit(0 if n else 1)'";
  for (const char* action : {"dump", "check", "stats"}) {
    std::vector<std::string> args = {action, "--json"};
    args.insert(args.end(), files.begin(), files.end());
    // Mtmq sets pipefail when there is a filter, so 0 here means that both mtmq and the Python
    // filter succeeded.
    EXPECT_EQ(Run(args, parse).status, 0) << action;
  }
#endif
}

TEST_F(MtmqJournal, ChecksSoundJournals) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  // A journal left open is still sound and gives status 0; the report only says so. With nothing
  // after the header there is no STATE or MESSAGE to tell the two formats apart, hence "empty
  // journal" without a format name.
  const Case cases[] = {
      {"bb", kBBJournal, "ok: BBRecord journal, 2 messages, closed\n"},
      {"bb-crlf", WithCrLf(kBBJournal), "ok: BBRecord journal, 2 messages, closed\n"},
      {"thr", kThrJournal, "ok: ThrMsgRecord journal, 2 states, 3 messages, not closed\n"},
      {"thr-crlf", WithCrLf(kThrJournal),
       "ok: ThrMsgRecord journal, 2 states, 3 messages, not closed\n"},
      {"empty", kHeader, "ok: empty journal, 0 messages, not closed\n"},
      {"empty-closed", kHeader + std::string("</ROOT>\n"),
       "ok: empty journal, 0 messages, closed\n"},
  };
  for (const Case& c : cases) {
    const Result r = Run({"check", Write(std::string(c.name) + ".xml", c.text)});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.expected) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST_F(MtmqJournal, CheckReportsTheFirstFaultWithTheReadersText) {
  const std::string bbFirst = kHeader + BBMessage("Ping", 0, "ab\n");
  const std::string thrFirst =
      kHeader + State("Main", 1) + ThrMessage("Tick", "t", 1, "a") + "</STATE>\n";  // lines 3-7
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"short-content",
       bbFirst + "<MESSAGE classname=\"Pong \" sync=\"7\" size=\"4\" >\n" + Content("\x01\x02") +
           "</MESSAGE>\n",
       "fault: line 7: message 2 (from line 6): BBRecord error : binary message read size "
       "differs from declared size <4>\n"},
      {"bad-element", bbFirst + "<MESSAGE classname=\"Pong \" sync=\"x\" size=\"4\" >\n",
       "fault: line 6: message 2: BBRecord error : line <<MESSAGE classname=\"Pong \" sync=\"x\" "
       "size=\"4\" >\\n> not matched\n"},
      {"size-zero", bbFirst + "<MESSAGE classname=\"Pong \" sync=\"0\" size=\"0\" >\n",
       "fault: line 6: message 2: BBRecord error : message size is 0\n"},
      // Read as 4 if it wrapped around.
      {"size-out-of-range",
       bbFirst + "<MESSAGE classname=\"Pong \" sync=\"0\" size=\"4294967300\" >\n" +
           Content("\x01\x02\x03\x04") + "</MESSAGE>\n",
       "fault: line 6: message 2: BBRecord error : message size <4294967300> is out of range\n"},
      {"thr-count-out-of-range",
       thrFirst + "<STATE qName=\"Work \"  nb_elem=\"99999999999\" >\n" +
           ThrMessage("Tick", "t", 1, "b") + "</STATE>\n",
       "fault: line 8: state 2: ThrMsgRecord error : nb_elem <99999999999> is out of range\n"},
      // Damage before the last record, which is cut short.
      {"damaged-then-cut",
       kHeader + std::string("<MESSAGE classname=\"Ping \" sync=\"0\" size=\"0\" >\n") +
           Content("") + "</MESSAGE>\n<MESSAGE classname=\"Pong",
       "fault: line 3: message 1: BBRecord error : message size is 0\n"},
      // A whole last line that no writer puts down is damage, not a cut.
      {"thr-bad-last-line",
       thrFirst + State("Work", 2) + "<MESSAGE classname=\"Tick \" size=\"1\" >\n",
       "fault: line 9: state 2 (from line 8): ThrMsgRecord error : line <<MESSAGE "
       "classname=\"Tick \" size=\"1\" >\\n> not matched\n"},
      {"thr-bad-bytes",
       thrFirst + State("Work", 1) +
           "<MESSAGE classname=\"Tick \" loadname=\"t \" size=\"1\" version=\"1\" >\n"
           "<CONTENT  mess=\"zz \" />\n</MESSAGE>\n</STATE>\n",
       "fault: line 10: state 2 (from line 8): ThrMsgRecord error : binary message read size "
       "differs from declared size <1>\n"},
      {"no-header", "<?xml version=\"1.0\"?>\n",
       "fault: line 1: the file ends before its two header lines\n"},
  };
  for (const Case& c : cases) {
    const Result r = Run({"check", Write(std::string(c.name) + ".xml", c.text)});
    // Status 1 is for a journal that was read and found faulty; a file that cannot be read as a
    // journal at all gives 2, as tested further down.
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, c.expected) << c.name;
    EXPECT_EQ(r.err, "") << c.name;  // the reader's text was taken into the report
  }
}

TEST_F(MtmqJournal, StatsCountByClassAndQueue) {
  // Tick has 3 bytes in state 1 and 1 byte in state 2: total 4, min 1, max 3. With the 2 bytes of
  // Tock that makes the 6 bytes of the first line.
  const Result r = Run({"stats", Write("ThrMsgRecord.xml", kThrJournal)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "ThrMsgRecord journal: 2 states, 3 messages, 6 bytes, not closed\n"
            "class  messages  total  min  max\n"
            "Tick          2      4    1    3\n"
            "Tock          1      2    2    2\n"
            "queue  states  messages\n"
            "Main        1         2\n"
            "Work        1         1\n");
}

TEST_F(MtmqJournal, SeveralFilesAreHeadedAndTheWorstStatusWins) {
  const std::string good = Write("good.xml", kBBJournal);
  std::string damaged = kBBJournal;
  damaged.erase(damaged.find("0a "), 3);
  const std::string cut = Write("damaged.xml", damaged);
  const Result r = Run({"dump", good, cut});
  EXPECT_EQ(r.status, 1);
  // Headings come with more than one file; the single-file dumps above have none.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "==> " + good + " <==\n");
  // The fault is in the first message: nothing of the second file is dumped.
  EXPECT_TRUE(r.out.ends_with("|Hello, journal!!|\n00000010  00 ff" + std::string(45, ' ') +
                              "|..|\n\n==> " + cut + " <==\n"));
  // A dump puts the fault on standard error, with the file's name in front, whereas check prints
  // it on standard output as its result.
  EXPECT_EQ(r.err, "mtmq: " + cut +
                       ": line 4: message 1 (from line 3): BBRecord error : binary message read "
                       "size differs from declared size <3>\n");
}

TEST_F(MtmqJournal, UsageAndInputErrorsAreOneLineWithStatusTwo) {
  const std::string bb = Write("BBRecord.xml", kBBJournal);
  const std::string missing = (_dir / "missing.xml").string();
  const std::string other = Write("other.xml", kHeader + std::string("<OTHER />\n"));
  const std::string text = Write("text.txt", "two lines\nof text\n");
  const std::string empty = Write("empty.xml", "");
  // Opening a FIFO for reading waits for a writer: the file is refused first.
  const std::string fifo = (_dir / "fifo.xml").string();
  // Nothing opens this FIFO for writing. A program that tried to read it would hang until the
  // timeout in Mtmq ended it with status 124, and the check for status 2 would fail.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto notAJournal = [](const std::string& path) {
    return "mtmq: " + path +
           ": neither a BBRecord nor a ThrMsgRecord journal (no STATE or MESSAGE element after "
           "the two header lines)\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"frob", bb}, "mtmq: journal: unknown action 'frob': dump, check or stats\n"},
      {{"check"}, "mtmq: journal: no FILE given\n"},
      {{"check", "--bogus", bb},
       "mtmq: journal: unknown option '--bogus' (see mtmq journal --help)\n"},
      {{"check", missing}, "mtmq: " + missing + ": cannot read: No such file or directory\n"},
      {{"check", _dir.string()}, "mtmq: " + _dir.string() + ": not a regular file\n"},
      {{"check", fifo}, "mtmq: " + fifo + ": not a regular file\n"},
      {{"stats", fifo}, "mtmq: " + fifo + ": not a regular file\n"},
      {{"check", empty}, "mtmq: " + empty + ": not a journal (the file is empty)\n"},
      {{"check", other}, notAJournal(other)},
      {{"check", text}, notAJournal(text)},
  };
  // Standard output must stay empty, so that a script reading it never takes an error for a
  // result.
  for (const Case& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.expected;
    EXPECT_EQ(r.err, c.expected);
    EXPECT_EQ(r.out, "") << c.expected;
  }
  const Result help = Run({"check", "--help"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can match only at the very start, so this tests the beginning of the
  // help and leaves the rest free to change.
  EXPECT_EQ(help.out.rfind("usage: mtmq journal dump|check|stats", 0), 0u);
}

// A capture killed while it writes leaves its journal ending anywhere in its
// last record: at every such byte the journal is sound, cut short after the
// record before, or after the last one when only its closing line is cut.
TEST_F(MtmqJournal, AJournalCutInsideItsLastRecordIsCutShort) {
  // Without its closing ROOT line the journal ends with the Pong message, which is then the last
  // record to cut.
  const std::string bb = kBBJournal.substr(0, kBBJournal.find("</ROOT>"));
  // Ends after the first state, to test a cut where no whole state comes before it.
  const std::string thrFirst = kThrJournal.substr(0, kThrJournal.find("<STATE qName=\"Work"));
  // From each cut on, up to the next, the check gives this line.
  struct From {
    // The number of bytes kept. Entries must be in rising order, and the first one is where the
    // cuts begin.
    std::size_t cut;
    const char* expected;
  };
  struct Case {
    const char* name;
    std::string journal;
    std::vector<From> from;
  };
  // The cuts start one byte further on: keeping exactly bbLast bytes would end the file after a
  // whole record, with nothing cut short.
  const std::size_t bbLast = bb.find("<MESSAGE classname=\"Pong");
  const std::size_t thrLast = thrFirst.size();
  const Case cases[] = {
      {"bb",
       bb,
       {{bbLast + 1, "ok: BBRecord journal, 1 message, cut short after message 1 (line 5)\n"},
        // The reader takes a closing line cut short as whole.
        {bb.rfind("</MESSAGE>") + 1, "ok: BBRecord journal, 2 messages, not closed\n"}}},
      {"thr",
       kThrJournal,
       {{thrLast + 1,
         "ok: ThrMsgRecord journal, 1 state, 2 messages, cut short after state 1 (line 10)\n"},
        // Its messages are whole: the state is read, as a replay reads it.
        {kThrJournal.rfind("</MESSAGE>") + 1,
         "ok: ThrMsgRecord journal, 2 states, 3 messages, cut short after state 2 (line 14)\n"},
        {kThrJournal.rfind("</STATE>") + 1,
         "ok: ThrMsgRecord journal, 2 states, 3 messages, not closed\n"}}},
      {"thr-first",
       thrFirst,
       // One "<" could begin either journal.
       {{std::strlen(kHeader) + 1,
         "ok: empty journal, 0 messages, cut short after the header (line 2)\n"},
        {std::strlen(kHeader) + 2,
         "ok: ThrMsgRecord journal, 0 states, 0 messages, cut short after the header (line 2)\n"},
        {thrFirst.rfind("</MESSAGE>") + 1,
         "ok: ThrMsgRecord journal, 1 state, 2 messages, cut short after state 1 (line 9)\n"},
        {thrFirst.rfind("</STATE>") + 1,
         "ok: ThrMsgRecord journal, 1 state, 2 messages, not closed\n"}}},
  };
  for (const Case& c : cases) {
    std::size_t next = 0;
    // Stops before the full length, so the longest cut lacks only the final newline.
    for (std::size_t cut = c.from.front().cut; cut < c.journal.size(); ++cut) {
      // `next` counts the entries reached so far. The loop begins at the first entry's cut, so
      // `next` is at least 1 before `next - 1` is used below, and since `cut` grows by one, no
      // later entry is stepped over.
      if (next < c.from.size() && c.from[next].cut == cut) ++next;
      const std::string name = std::string(c.name) + "-" + std::to_string(cut);
      const Result r = Run({"check", Write(name + ".xml", c.journal.substr(0, cut))});
      EXPECT_EQ(r.status, 0) << name;
      EXPECT_EQ(r.out, c.from[next - 1].expected) << name;
      EXPECT_EQ(r.err, "") << name;
    }
  }
  // Thirty bytes into the Pong element the text stops at "syn" of its sync attribute. In JSON the
  // cut is given by cut_after_line, here the last line of Ping, and "ok" stays true.
  const std::string cut = Write("cut.xml", bb.substr(0, bbLast + 30));
  const Result json = Run({"check", "--json", cut});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\"file\":\"" + cut +
                          "\",\"journal\":\"BBRecord\",\"ok\":true,\"messages\":1,\"closed\":false,"
                          "\"cut_after_line\":5}\n");
}

// With --json every file has its object, and every fault its "error".
TEST_F(MtmqJournal, JsonGivesEveryFileAnObjectAndEveryFaultItsError) {
  const std::string good = Write("good.xml", kBBJournal);
  const std::string missing = (_dir / "missing.xml").string();
  const std::string empty = Write("empty.xml", "");
  std::string text = kBBJournal;
  // erase changes `text` itself and returns it, so the shortened journal is what gets written.
  const std::string damaged = Write("damaged.xml", text.erase(text.find("0a "), 3));
  const std::string fault =
      "\"line\":4,\"record_line\":3,\"message\":1,\"error\":\"BBRecord error : binary message "
      "read size differs from declared size <3>\"";
  // Opens the object and leaves it open; each use adds the other members and the closing brace.
  const auto json = [](const std::string& path) { return "{\"file\":\"" + path + "\""; };
  // These two files give the same objects for check and for stats, as neither gets as far as
  // having a journal type.
  const std::string unreadable = json(missing) +
                                 ",\"ok\":false,\"error\":\"cannot read: No such file or "
                                 "directory\"}\n" +
                                 json(empty) +
                                 ",\"ok\":false,\"error\":\"not a journal (the file is empty)\"}\n";
  struct Case {
    const char* action;
    std::string expected;
  };
  // Objects come in the order of the arguments, and a bad file does not stop the ones after it.
  // The fault is in the first message of the damaged journal, so its counts are 0; the good one
  // has 3 + 18 = 21 bytes.
  const Case cases[] = {
      {"check", json(good) +
                    ",\"journal\":\"BBRecord\",\"ok\":true,\"messages\":2,\"closed\":true}\n" +
                    unreadable + json(damaged) +
                    ",\"journal\":\"BBRecord\",\"ok\":false,\"messages\":0," + fault + "}\n"},
      {"stats", json(good) +
                    ",\"journal\":\"BBRecord\",\"ok\":true,\"messages\":2,\"bytes\":21,"
                    "\"closed\":true,\"classes\":[{\"class\":\"Ping\",\"messages\":1,\"total\":3,"
                    "\"min\":3,\"max\":3},{\"class\":\"Pong\",\"messages\":1,\"total\":18,"
                    "\"min\":18,\"max\":18}]}\n" +
                    unreadable + json(damaged) +
                    ",\"journal\":\"BBRecord\",\"ok\":false,\"messages\":0,\"bytes\":0," + fault +
                    ",\"classes\":[]}\n"},
  };
  for (const Case& c : cases) {
    const Result r = Run({c.action, "--json", good, missing, empty, damaged});
    // The files alone would give 0, 2, 2 and 1; the highest is the status of the run.
    EXPECT_EQ(r.status, 2) << c.action;
    EXPECT_EQ(r.out, c.expected) << c.action;
  }
  const Result dump = Run({"dump", "--json", damaged});
  EXPECT_EQ(dump.status, 1);
  // With --json the fault of a dump is an object on standard output too, in place of the message
  // that could not be read.
  EXPECT_EQ(dump.out, json(damaged) + ",\"journal\":\"BBRecord\",\"ok\":false," + fault + "}\n");
}

// The check keeps nothing per line: a journal of many millions of lines
// takes no more memory than a small one.
TEST_F(MtmqJournal, CheckMemoryDoesNotGrowWithTheLines) {
  // Starts the program directly instead of through Mtmq, as wait4 then gives the resource usage of
  // that very process. On Linux ru_maxrss is in KiB.
  const auto peakKiB = [](const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
      // _exit, unlike exit, runs no exit handlers and flushes no stdio buffers, both of which the
      // child has as copies from the test process.
      if (!freopen("/dev/null", "w", stdout)) _exit(127);
      execl(MTMQ_PATH, MTMQ_PATH, "journal", "check", path.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl failed; 127 then fails the status check in the parent.
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    EXPECT_EQ(wait4(child, &status, 0, &usage), child);
    // Both journals end in blank lines, which no writer puts down, so the check is expected to
    // find a fault and give 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    return usage.ru_maxrss;
  };
  const std::string journal = kHeader + BBMessage("Ping", 0, "ab\n");
  const long small = peakKiB(Write("small.xml", journal + "\n"));
  // Written a piece at a time: the child starts as a copy of this process,
  // whose memory must not grow between the two runs.
  const std::string large = Write("large.xml", journal);
  {
    // Opened to append, to keep the journal that Write has just put there. The enclosing block
    // closes the stream, and so writes out its buffer, before the child reads the file.
    std::ofstream out(large, std::ios::binary | std::ios::app);
    const std::string newlines(1 << 20, '\n');
    for (int i = 0; i < 24; ++i) out << newlines;
  }
  const long largeKiB = peakKiB(large);
  // Comparing two runs cancels what the program needs just to start. The limit is 65536 KiB, or 64
  // MiB, for 24 Mi more lines, about 2.7 bytes a line: keeping even a 4-byte number for each would
  // add 96 MiB and fail.
  EXPECT_LT(largeKiB - small, 64L << 10)
      << "KiB: " << small << " for a small file, " << largeKiB << " for 24 Mi lines";
}

// What was printed must have arrived: output to a full device is an error.
TEST_F(MtmqJournal, OutputThatCannotBeWrittenIsAnError) {
  // The journal is sound, so a status of 1 below can come only from the failed output.
  const std::string bb = Write("BBRecord.xml", kBBJournal);
  const std::vector<std::vector<std::string>> cases = {
      {"dump", bb},  {"dump", "--json", bb},  {"check", bb}, {"check", "--json", bb},
      {"stats", bb}, {"stats", "--json", bb}, {"--help"}};
  for (const auto& args : cases) {
    std::vector<std::string> words = {"journal"};
    words.insert(words.end(), args.begin(), args.end());
    // Every write to /dev/full fails as on a full disk. These outputs are short, so a program that
    // buffers may meet the error only when it flushes at the end. Standard error still goes to its
    // own file and can be compared.
    const Result full = Mtmq(words, {.before = "", .filter = "", .stdoutTo = "/dev/full"});
    EXPECT_EQ(full.status, 1) << args.front();
    EXPECT_EQ(full.err, "mtmq: cannot write to standard output: No space left on device\n")
        << args.front();
  }
}

}  // namespace
