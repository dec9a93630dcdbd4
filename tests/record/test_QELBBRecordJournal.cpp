// Tests of the backbone message journal, BBRecord.xml: activation from the
// environment, the exact text of the writer, the reader on intact and
// damaged journals (with LF and CR LF line ends), the journal after its
// exit handler, and a capture killed between two messages.
#include "QELBBRecordCmd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "RecordTestSupport.h"

namespace qelrec {
namespace {

constexpr char kJournal[] = "BBRecord.xml";

struct Message {
  std::string name;
  int sync = 0;
  std::string bytes;
};

std::string Text(const Message& m) {
  return BBMessageText(m.name, m.sync, m.bytes);
}

std::string Texts(const std::vector<Message>& messages) {
  std::string text;
  for (const Message& m : messages) text += Text(m);
  return text;
}

// Writes through the exported writer; the writer only reads its buffers.
HRESULT Save(Message m) {
  return SaveMessageData(m.name.data(), m.bytes.data(), static_cast<int>(m.bytes.size()), m.sync);
}

// One call of the exported reader, with every output preset to a value
// that the reader would never write, so that a test sees what it touched.
// The data buffer, once the reader has made one, is this object's.
constexpr int kUntouched = -7777;
char gUntouchedData[1];

class Reading {
 public:
  Reading() { std::memset(_name, '#', sizeof _name); }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  ~Reading() {
    if (_data != gUntouchedData) delete[] _data;
  }

  HRESULT Next() {
    char* name = _name;
    _result = ReadMessageData(&name, &_data, &_size, &_sync);
    return _result;
  }

  bool NameUntouched() const {
    for (char c : _name)
      if (c != '#') return false;
    return true;
  }
  std::string Name() const { return std::string(_name, strnlen(_name, sizeof _name)); }
  bool DataUntouched() const { return _data == gUntouchedData; }
  bool Untouched() const {
    return NameUntouched() && DataUntouched() && _size == kUntouched && _sync == kUntouched;
  }
  // The first `count` bytes of the buffer the reader made.
  std::string Bytes(std::size_t count) const {
    return DataUntouched() || !_data ? std::string() : std::string(_data, count);
  }
  int Size() const { return _size; }
  int Sync() const { return _sync; }

 private:
  HRESULT _result = kUntouched;
  char _name[256];
  char* _data = gUntouchedData;
  int _size = kUntouched;
  int _sync = kUntouched;
};

// Reads one message and checks it against `expected`, which was written
// intact.
void ExpectRead(const Message& expected) {
  Reading r;
  ASSERT_EQ(r.Next(), 0) << "reading " << expected.name;
  EXPECT_EQ(r.Name(), expected.name);
  EXPECT_EQ(r.Sync(), expected.sync);
  ASSERT_EQ(r.Size(), static_cast<int>(expected.bytes.size())) << expected.name;
  EXPECT_TRUE(r.Bytes(expected.bytes.size()) == expected.bytes) << "bytes of " << expected.name;
}

void ExpectReadUntouched(HRESULT expectedResult) {
  Reading r;
  EXPECT_EQ(r.Next(), expectedResult);
  EXPECT_TRUE(r.Untouched());
}

std::string NotMatched(const std::string& line) {
  return "BBRecord error : line <" + line + "> not matched \n";
}

// The longest name whose message line, line feed included, is read in one
// piece.
std::string NameAtLineLimit(int sync, int size) {
  return std::string(kLineLimit - BBMessageLine("", sync, size).size(), 'N');
}

// ---------------------------------------------------------------------------
// Activation: decided once, at the first write or read, from the settings.

struct Dirs {
  std::string capture;  // exists, empty
  std::string replay;   // exists, empty
  std::string missing;  // does not exist
  std::string tooLong;  // longer than a path may be
};

struct ActivationCase {
  const char* name;
  Settings (*settings)(const Dirs&);
  // Expected standard error; when `reportsError`, it is only the start of
  // it, followed by one error line in the implementation's own words.
  std::string (*err)(const Dirs&);
  bool reportsError;
  bool inactive;
  // Where the capture journal must be, or null when no file may be made.
  std::string (*journal)(const Dirs&);
};

const ActivationCase kActivationCases[] = {
    {"NoSetting", [](const Dirs&) { return Settings{}; }, [](const Dirs&) { return std::string(); },
     false, true, nullptr},
    {"CaptureOnly",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.capture}};
     },
     [](const Dirs&) { return std::string(kActivated); }, false, false,
     [](const Dirs& d) { return d.capture + "/" + kJournal; }},
    {"CaptureWinsOverReplay",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.capture}, {"QELRECORDREPLAY", d.replay}};
     },
     [](const Dirs&) { return std::string(kActivated); }, false, false,
     [](const Dirs& d) { return d.capture + "/" + kJournal; }},
    {"CaptureDirectoryWithTrailingSlash",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.capture + "/"}};
     },
     [](const Dirs&) { return std::string(kActivated); }, false, false,
     [](const Dirs& d) { return d.capture + "/" + kJournal; }},
    {"ReplayWithoutJournal",
     [](const Dirs& d) {
       return Settings{{"QELRECORDREPLAY", d.replay}};
     },
     [](const Dirs& d) {
       return std::string(kActivated) + "BBRecord error : cannot open <" + d.replay + "/" +
              kJournal + "> \n";
     },
     false, true, nullptr},
    {"CaptureDirectoryMissing",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.missing}};
     },
     [](const Dirs& d) {
       return std::string(kActivated) + "BBRecord error : cannot open <" + d.missing + "/" +
              kJournal + "> \n";
     },
     false, true, nullptr},
    {"ReplayDirectoryMissingWithTrailingSlash",
     [](const Dirs& d) {
       return Settings{{"QELRECORDREPLAY", d.missing + "/"}};
     },
     [](const Dirs& d) {
       return std::string(kActivated) + "BBRecord error : cannot open <" + d.missing + "//" +
              kJournal + "> \n";
     },
     false, true, nullptr},
    {"DirectoryTooLong",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.tooLong}};
     },
     [](const Dirs&) { return std::string(kActivated) + "BBRecord error : "; }, true, true,
     nullptr},
};

class BBRecordJournalActivation : public ::testing::TestWithParam<ActivationCase> {};

TEST_P(BBRecordJournalActivation, DecidesOnceAndReportsOnce) {
  const ActivationCase& c = GetParam();
  TempDir dir;
  const Dirs dirs{dir.Sub("capture"), dir.Sub("replay"), dir.File("missing"),
                  dir.Path() + "/" + std::string(PATH_MAX, 'd')};
  const Message first{"First", 3, "\x01\x02\x03"};
  const Message second{"Second", -4, std::string("\xa0\x00", 2)};

  const ChildOutcome outcome = RunChild(dir, c.settings(dirs), [&] {
    // Each operation twice: the decision and its report come once.
    for (const Message& m : {first, second}) {
      EXPECT_EQ(Save(m), 0);
      // An inactive journal gives 0; a capture journal cannot be read.
      ExpectReadUntouched(c.inactive ? 0 : E_FAIL);
    }
  });
  QELREC_EXPECT_CHILD_OK(outcome);

  const std::string err = c.err(dirs);
  if (c.reportsError) {
    EXPECT_EQ(outcome.err.compare(0, err.size(), err), 0) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 2) << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with(" \n")) << outcome.err;
  } else {
    EXPECT_EQ(outcome.err, err);
  }

  EXPECT_FALSE(Exists(dirs.missing));
  EXPECT_FALSE(Exists(dirs.replay + "/" + kJournal));
  if (c.journal) {
    EXPECT_EQ(ReadFile(c.journal(dirs)), JournalHeader() + Text(first) + Text(second) + kRootEnd);
  } else {
    EXPECT_FALSE(Exists(dirs.capture + "/" + kJournal));
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, BBRecordJournalActivation, ::testing::ValuesIn(kActivationCases),
                         CaseName());

// A replay journal without its two header lines: the check that opened it
// answers inactive, the later ones active, and reads then meet the end.
class BBRecordJournalShortHeader : public ::testing::TestWithParam<const char*> {};

TEST_P(BBRecordJournalShortHeader, FirstReadGivesZeroThenReadsFail) {
  TempDir dir;
  const std::string replay = dir.Sub("replay");
  WriteFile(replay + "/" + kJournal, GetParam());
  const ChildOutcome outcome = RunChild(dir, {{"QELRECORDREPLAY", replay}}, [] {
    ExpectReadUntouched(0);
    ExpectReadUntouched(E_FAIL);
    ExpectReadUntouched(E_FAIL);
  });
  QELREC_EXPECT_CHILD_OK(outcome);
  EXPECT_EQ(outcome.err, kActivated);
}

INSTANTIATE_TEST_SUITE_P(Header, BBRecordJournalShortHeader,
                         ::testing::Values("", kDeclaration, "<?xml version=\"1.0\""));

// ---------------------------------------------------------------------------
// The writer's text, byte for byte.

struct WriterCase {
  const char* name;
  std::string className;
  std::string bytes;
  int size;  // as given to the writer
  int sync;
  bool nullData;
  std::string text;  // what the journal must gain
};

std::vector<WriterCase> WriterCases() {
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  return {
      {"TwoBytes", "Cls", "\x01\xab", 2, 0, false,
       "<MESSAGE classname=\"Cls \" sync=\"0\" size=\"2\" >\n<CONTENT  mess=\"01 ab \" />\n"
       "</MESSAGE>\n"},
      {"EveryByteValue", "All", everyByte, 256, 7, false, BBMessageText("All", 7, everyByte)},
      {"SyncBeforeSize", "S", std::string("\x00\xff\x10", 3), 3, -12, false,
       "<MESSAGE classname=\"S \" sync=\"-12\" size=\"3\" >\n<CONTENT  mess=\"00 ff 10 \" />\n"
       "</MESSAGE>\n"},
      {"SizeZero", "Empty", "", 0, 1, false,
       "<MESSAGE classname=\"Empty \" sync=\"1\" size=\"0\" >\n<CONTENT  mess=\"\" />\n"
       "</MESSAGE>\n"},
      {"NameWrittenUnchanged", "a <b> & \"c\"", "\x7f", 1, 0, false,
       "<MESSAGE classname=\"a <b> & \"c\" \" sync=\"0\" size=\"1\" >\n<CONTENT  mess=\"7f \" />\n"
       "</MESSAGE>\n"},
      // A negative size reads no data: the data pointer is null here.
      {"NegativeSizeWritesNoBytes", "Neg", "", -3, 0, true,
       "<MESSAGE classname=\"Neg \" sync=\"0\" size=\"-3\" >\n<CONTENT  mess=\"\" />\n"
       "</MESSAGE>\n"},
  };
}

TEST(BBRecordJournal, WriterTextIsExact) {
  std::vector<WriterCase> cases = WriterCases();
  TempDir dir;
  const std::string capture = dir.Sub("capture");
  const ChildOutcome outcome = RunChild(dir, {{"QELRECORDCAPTURE", capture}}, [&] {
    for (WriterCase& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(SaveMessageData(c.className.data(), c.nullData ? nullptr : c.bytes.data(), c.size,
                                c.sync),
                0);
      // Each message is in the file when the writer returns.
      const std::string journal = ReadFile(capture + "/" + kJournal);
      EXPECT_TRUE(journal.ends_with(c.text)) << journal;
    }
  });
  QELREC_EXPECT_CHILD_OK(outcome);
  EXPECT_EQ(outcome.err, kActivated);
  std::string expected = JournalHeader();
  for (const WriterCase& c : cases) expected += c.text;
  EXPECT_EQ(ReadFile(capture + "/" + kJournal), expected + kRootEnd);
}

// ---------------------------------------------------------------------------
// The reader on journals written by hand, intact and damaged. Each case is
// a list of reads, in order, with what each must give: a failed read does
// not resynchronise, so the reads after a failure show where it stopped.

struct Step {
  HRESULT result = 0;
  std::string err;                  // exact text on standard error
  const char* errNaming = nullptr;  // else: one error line naming this
  bool untouched = false;           // no output written at all
  bool dataUntouched = true;
  std::string bytes;  // the buffer, when the reader made one
  std::optional<std::string> name;
  std::optional<int> size;
  std::optional<int> sync;

  // The reader made a buffer holding `b`.
  Step Buffer(const std::string& b) const {
    Step s = *this;
    s.dataUntouched = false;
    s.bytes = b;
    return s;
  }
  Step Fields(const std::string& n, int z, int y) const {
    Step s = *this;
    s.name = n;
    s.size = z;
    s.sync = y;
    return s;
  }
};

struct ReaderCase {
  std::string name;
  std::string body;  // the journal after its two header lines
  std::vector<Step> steps;
  bool crlf = false;
};

Step Fails(const std::string& err) {
  Step s;
  s.result = E_FAIL;
  s.err = err;
  return s;
}
Step FailsNaming(const char* text) {
  Step s;
  s.result = E_FAIL;
  s.errNaming = text;
  return s;
}
Step Intact(const std::string& name, int sync, const std::string& bytes) {
  return Step().Buffer(bytes).Fields(name, static_cast<int>(bytes.size()), sync);
}
Step FailsAtEnd() {
  Step s = Fails("");
  s.untouched = true;
  return s;
}
Step LineNotMatched(const std::string& line) {
  return Fails(NotMatched(line));
}

std::vector<ReaderCase> ReaderCases() {
  const std::string alphaBytes("\x01\x02", 2);
  const std::string betaBytes("\xa0\xff\x00", 3);
  const std::string next = BBMessageText("Next", 9, "\x05");
  const std::string atLimit = NameAtLineLimit(0, 1);
  const std::string overLimit = atLimit + "N";
  const std::string overLine = BBMessageLine(overLimit, 0, 1);
  const std::string content01 = ContentLine("\x01");
  return {
      {"IntactThenRootEnd",
       BBMessageText("Alpha", 0, alphaBytes) + BBMessageText("Beta", -3, betaBytes) + kRootEnd,
       {Intact("Alpha", 0, alphaBytes), Intact("Beta", -3, betaBytes), LineNotMatched("</ROOT>\n"),
        FailsAtEnd(), FailsAtEnd()}},
      {"NothingToRead", "", {FailsAtEnd(), FailsAtEnd()}},
      {"MessageLineNotMatched",
       "<MESSAGE classname=\"Bad \" sync=\"x\" size=\"1\" >\n" + content01 + "</MESSAGE>\n" + next,
       {LineNotMatched("<MESSAGE classname=\"Bad \" sync=\"x\" size=\"1\" >\n"),
        LineNotMatched(content01), LineNotMatched("</MESSAGE>\n"), Intact("Next", 9, "\x05")}},
      {"NameWithBlank",
       BBMessageText("two words", 0, "\x01") + next,
       {LineNotMatched(BBMessageLine("two words", 0, 1)), LineNotMatched(content01),
        LineNotMatched("</MESSAGE>\n"), Intact("Next", 9, "\x05")}},
      {"SizeZero",
       BBMessageText("Empty", 4, "") + next,
       {Fails("BBRecord error : message size is 0 \n").Fields("Empty", 0, 4),
        LineNotMatched(ContentLine("")), LineNotMatched("</MESSAGE>\n"),
        Intact("Next", 9, "\x05")}},
      {"NegativeSize",
       BBMessageLine("Neg", 0, -5) + ContentLine("") + "</MESSAGE>\n" + next,
       {FailsNaming("-5"), LineNotMatched(ContentLine("")), LineNotMatched("</MESSAGE>\n"),
        Intact("Next", 9, "\x05")}},
      {"ContentPrefixAbsent",
       BBMessageLine("P", 0, 2) + "01 02 \" />\n</MESSAGE>\n",
       {Fails("BBRecord error : <CONTENT mess= not matched \n").Buffer(std::string(2, '\0')),
        LineNotMatched("01 02 \" />\n"), LineNotMatched("</MESSAGE>\n"), FailsAtEnd()}},
      {"FewerValuesThanDeclared",
       BBMessageLine("F", 0, 4) + "<CONTENT  mess=\"01 02 \" />\n</MESSAGE>\n",
       {Fails("BBRecord error : binary message read size differs from declared size <4> \n")
            .Buffer(std::string("\x01\x02\0\0", 4)),
        LineNotMatched("\" />\n"), LineNotMatched("</MESSAGE>\n"), FailsAtEnd()}},
      {"ClosingRunAbsent",
       BBMessageLine("C", 0, 2) + "<CONTENT  mess=\"01 02 ;\n</MESSAGE>\n",
       {Fails("BBRecord error :  /> not matched \n").Buffer("\x01\x02"), LineNotMatched(";\n"),
        LineNotMatched("</MESSAGE>\n"), FailsAtEnd()}},
      {"ClosingLineMissing",
       BBMessageLine("M", 0, 2) + ContentLine("\x01\x02"),
       {Fails("BBRecord error : failed reading <MESSAGE/> \n").Buffer("\x01\x02"), FailsAtEnd()}},
      // Upper-case digits, single digits, any white space between values.
      {"LenientContent",
       BBMessageLine("L", 0, 4) + "<CONTENT  mess=\"A0 f\n 0B\t1 \" />\n</MESSAGE>\n" + next,
       {Intact("L", 0, "\xa0\x0f\x0b\x01"), Intact("Next", 9, "\x05")}},
      {"PrefixEndsBeforeFirstDigit",
       BBMessageLine("Q", 0, 2) + "<CONTENT mess=01 02 \" />\n</MESSAGE>\n" + next,
       {Intact("Q", 0, "\x01\x02"), Intact("Next", 9, "\x05")}},
      {"NameAtLineLimit",
       BBMessageText(atLimit, 0, "\x01") + next,
       {Intact(atLimit, 0, "\x01"), Intact("Next", 9, "\x05")}},
      // One more character: the line feed is left for the next read.
      {"NameOverLineLimit",
       BBMessageText(overLimit, 0, "\x01") + next,
       {Fails("BBRecord error : <CONTENT mess= not matched \n").Buffer(std::string(1, '\0')),
        LineNotMatched("\n"), LineNotMatched(content01), LineNotMatched("</MESSAGE>\n"),
        Intact("Next", 9, "\x05")}},
  };
}

// Every case with LF line ends and again with CR LF ones, which must read
// the same way; an echoed line keeps the journal's own line end.
std::vector<ReaderCase> WithBothLineEnds(std::vector<ReaderCase> cases) {
  std::vector<ReaderCase> all;
  for (ReaderCase& c : cases) {
    ReaderCase crlf = c;
    crlf.name += "_CrLf";
    crlf.crlf = true;
    all.push_back(std::move(c));
    all.push_back(std::move(crlf));
  }
  return all;
}

// One read against its step; `before` is what must come on standard error
// ahead of the step's own text (the activation report, at the first read).
void ExpectStep(const Step& step, bool crlf, const std::string& before) {
  Reading r;
  EXPECT_EQ(r.Next(), step.result);
  std::string err = crlf ? WithoutCr(TakeStderr()) : TakeStderr();
  ASSERT_EQ(err.compare(0, before.size(), before), 0) << err;
  err.erase(0, before.size());
  if (step.errNaming) {
    EXPECT_TRUE(err.starts_with("BBRecord error : ")) << err;
    EXPECT_NE(err.find(step.errNaming), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  } else {
    EXPECT_EQ(err, step.err);
  }
  if (step.untouched) {
    EXPECT_TRUE(r.Untouched());
    return;
  }
  EXPECT_EQ(r.DataUntouched(), step.dataUntouched);
  if (!step.dataUntouched) {
    EXPECT_TRUE(r.Bytes(step.bytes.size()) == step.bytes);
  }
  if (step.name) {
    EXPECT_EQ(r.Name(), *step.name);
  }
  if (step.size) {
    EXPECT_EQ(r.Size(), *step.size);
  }
  if (step.sync) {
    EXPECT_EQ(r.Sync(), *step.sync);
  }
}

class BBRecordJournalReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(BBRecordJournalReader, ReadsInOrder) {
  const ReaderCase& c = GetParam();
  TempDir dir;
  const std::string replay = dir.Sub("replay");
  const std::string journal = JournalHeader() + c.body;
  WriteFile(replay + "/" + kJournal, c.crlf ? ToCrLf(journal) : journal);

  const ChildOutcome outcome = RunChild(dir, {{"QELRECORDREPLAY", replay}}, [&] {
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("read " + std::to_string(i + 1));
      // The activation report comes with the first read.
      ExpectStep(c.steps[i], c.crlf, i == 0 ? kActivated : "");
    }
  });
  QELREC_EXPECT_CHILD_OK(outcome);
}

INSTANTIATE_TEST_SUITE_P(Journals, BBRecordJournalReader,
                         ::testing::ValuesIn(WithBothLineEnds(ReaderCases())), CaseName());

// ---------------------------------------------------------------------------
// Round trips: messages written by a capture run and read back by a replay
// run, in other processes.

// `count` messages: sizes from 1 byte to 64 KiB, every byte value, first
// bytes above 0x9f in every other message, names up to the line limit.
std::vector<Message> RandomMessages(unsigned seed, int count, const std::string& alphabet) {
  std::mt19937 rng(seed);
  std::vector<Message> messages;
  for (int i = 0; i < count; ++i) {
    std::size_t size = 0;
    if (i == 0) {
      size = 1;
    } else if (i == 1) {
      size = 64 * 1024;
    } else {
      const int band = std::uniform_int_distribution<int>(0, 9)(rng);
      const std::size_t top = band < 5 ? 64 : band < 8 ? 4096 : 64 * 1024;
      size = std::uniform_int_distribution<std::size_t>(1, top)(rng);
    }
    int sync = std::uniform_int_distribution<int>(-100000, 100000)(rng);
    if (i == 2) sync = INT_MIN;
    if (i == 3) sync = INT_MAX;
    const std::size_t limit = NameAtLineLimit(sync, static_cast<int>(size)).size();
    const std::size_t length =
        i % 4 == 0 ? limit : std::uniform_int_distribution<std::size_t>(1, limit)(rng);
    messages.push_back(
        {RandomName(rng, length, alphabet), sync, RandomBytes(rng, size, i % 2 == 0)});
  }
  return messages;
}

// A replay child that reads every message and then the journal's end.
// Stops at the first message that does not read back, so that one fault
// is not reported once per later message.
std::function<void()> ReadAll(const std::vector<Message>& messages) {
  return [&messages] {
    for (const Message& m : messages) {
      ExpectRead(m);
      if (::testing::Test::HasFailure()) return;
    }
    Reading end;
    EXPECT_EQ(end.Next(), E_FAIL);
    Reading after;
    EXPECT_EQ(after.Next(), E_FAIL);
    EXPECT_TRUE(after.Untouched());
  };
}

struct RoundTripCase {
  const char* name;
  unsigned seed;
  int count;
  bool xmlSafeNames;
};

class BBRecordJournalRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(BBRecordJournalRoundTrip, ReplayReadsWhatCaptureWrote) {
  const RoundTripCase& c = GetParam();
  const std::vector<Message> messages =
      RandomMessages(c.seed, c.count, c.xmlSafeNames ? XmlSafeAlphabet() : PrintableAlphabet());
  TempDir dir;
  const std::string capture = dir.Sub("capture");

  const ChildOutcome written = RunChild(dir, {{"QELRECORDCAPTURE", capture}}, [&] {
    for (const Message& m : messages) EXPECT_EQ(Save(m), 0);
  });
  QELREC_EXPECT_CHILD_OK(written);
  EXPECT_EQ(written.err, kActivated);
  const std::string journal = ReadFile(capture + "/" + kJournal);
  ASSERT_TRUE(journal == JournalHeader() + Texts(messages) + kRootEnd)
      << "the journal differs from the expected text";

  const std::string rootEndError = NotMatched("</ROOT>\n");
  const ChildOutcome read = RunChild(dir, {{"QELRECORDREPLAY", capture}}, ReadAll(messages));
  QELREC_EXPECT_CHILD_OK(read);
  EXPECT_EQ(read.err, kActivated + rootEndError);

  // The same journal with CR LF line ends reads the same way.
  const std::string crlfDir = dir.Sub("crlf");
  WriteFile(crlfDir + "/" + kJournal, ToCrLf(journal));
  const ChildOutcome crlf = RunChild(dir, {{"QELRECORDREPLAY", crlfDir}}, ReadAll(messages));
  QELREC_EXPECT_CHILD_OK(crlf);
  EXPECT_EQ(WithoutCr(crlf.err), kActivated + rootEndError);
}

INSTANTIATE_TEST_SUITE_P(Random, BBRecordJournalRoundTrip,
                         ::testing::Values(RoundTripCase{"PrintableNames", 20240601u, 40, false},
                                           RoundTripCase{"XmlSafeNames", 77u, 40, true}),
                         CaseName());

bool XmllintAvailable() {
  return std::system("xmllint --version >/dev/null 2>&1") == 0;
}

TEST(BBRecordJournal, ClosedJournalIsWellFormedXml) {
  if (!XmllintAvailable()) GTEST_SKIP() << "xmllint is not installed";
  std::vector<Message> messages = RandomMessages(5u, 12, XmlSafeAlphabet());
  messages.push_back({"EmptyMessage", 0, ""});
  TempDir dir;
  const std::string capture = dir.Sub("capture");
  QELREC_EXPECT_CHILD_OK(RunChild(dir, {{"QELRECORDCAPTURE", capture}}, [&] {
    for (const Message& m : messages) Save(m);
  }));
  const std::string command = "xmllint --noout '" + capture + "/" + kJournal + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// ---------------------------------------------------------------------------
// The journal after a replay write, and after its exit handler.

TEST(BBRecordJournal, WriteDuringReplayChangesNothing) {
  const Message first{"First", 1, "\x10\x20"};
  const Message second{"Second", 2, "\xfe"};
  TempDir dir;
  const std::string replay = dir.Sub("replay");
  const std::string journal = JournalHeader() + Text(first) + Text(second) + kRootEnd;
  WriteFile(replay + "/" + kJournal, journal);

  const ChildOutcome outcome = RunChild(dir, {{"QELRECORDREPLAY", replay}}, [&] {
    ExpectRead(first);
    Save({"Intruder", 3, "\x01\x02\x03"});
    // The reader has not moved.
    ExpectRead(second);
  });
  QELREC_EXPECT_CHILD_OK(outcome);
  EXPECT_EQ(outcome.err, kActivated);
  EXPECT_EQ(ReadFile(replay + "/" + kJournal), journal);
}

TEST(BBRecordJournal, CaptureClosedByExitHandlerIsNotTouchedAgain) {
  const Message first{"First", 1, "\x10\x20"};
  TempDir dir;
  const std::string capture = dir.Sub("capture");
  const ChildOutcome outcome = RunChild(dir, {{"QELRECORDCAPTURE", capture}}, [&] {
    EXPECT_EQ(Save(first), 0);
    EXPECT_EQ(CloseRoot(0), 0);
    Save({"Late", 2, "\x01"});
    Reading late;
    late.Next();
    EXPECT_TRUE(late.Untouched());
    // The handler runs once more at exit and must find nothing to close.
  });
  QELREC_EXPECT_CHILD_OK(outcome);
  EXPECT_EQ(outcome.err, kActivated);
  EXPECT_EQ(ReadFile(capture + "/" + kJournal), JournalHeader() + Text(first) + kRootEnd);
}

TEST(BBRecordJournal, ReplayClosedByExitHandlerIsNotTouchedAgain) {
  const Message first{"First", 1, "\x10\x20"};
  const Message second{"Second", 2, "\xfe"};
  TempDir dir;
  const std::string replay = dir.Sub("replay");
  WriteFile(replay + "/" + kJournal, JournalHeader() + Text(first) + Text(second) + kRootEnd);
  const ChildOutcome outcome = RunChild(dir, {{"QELRECORDREPLAY", replay}}, [&] {
    ExpectRead(first);
    EXPECT_EQ(CloseRoot(0), 0);
    Reading late;
    late.Next();
    EXPECT_TRUE(late.Untouched());
  });
  QELREC_EXPECT_CHILD_OK(outcome);
  EXPECT_EQ(outcome.err, kActivated);
}

// ---------------------------------------------------------------------------
// A capture run killed between two messages keeps every message it wrote.

bool WriteByte(int fd) {
  const char c = 'm';
  for (;;) {
    const ssize_t n = ::write(fd, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool ReadByte(int fd) {
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

TEST(BBRecordJournal, CaptureKilledAfterNMessagesKeepsExactlyThem) {
  constexpr int kKept = 5;
  const std::vector<Message> messages = RandomMessages(99u, kKept + 3, PrintableAlphabet());
  TempDir dir;
  const std::string capture = dir.Sub("capture");
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);

  // The child says when each message is written and waits to be told to
  // go on; the parent kills it instead after the last message it keeps.
  const Child child = StartChild(dir, {{"QELRECORDCAPTURE", capture}}, [&] {
    ::close(ready[0]);
    ::close(go[1]);
    for (const Message& m : messages) {
      Save(m);
      if (!WriteByte(ready[1]) || !ReadByte(go[0])) break;
    }
  });
  KillOnExit guard(child.pid);
  ::close(ready[1]);
  ::close(go[0]);
  for (int i = 0; i < kKept; ++i) {
    ASSERT_TRUE(ReadByte(ready[0])) << "the child stopped after " << i << " messages";
    if (i + 1 < kKept) {
      ASSERT_TRUE(WriteByte(go[1]));
    }
  }
  ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
  guard.Release();
  const ChildOutcome killed = WaitChild(child);
  ::close(ready[0]);
  ::close(go[1]);
  EXPECT_EQ(killed.signal, SIGKILL) << Describe(killed);

  const std::vector<Message> kept(messages.begin(), messages.begin() + kKept);
  // No root end: the exit handler never ran.
  EXPECT_TRUE(ReadFile(capture + "/" + kJournal) == JournalHeader() + Texts(kept))
      << "the journal does not hold exactly the " << kKept << " messages written";

  const ChildOutcome replayed = RunChild(dir, {{"QELRECORDREPLAY", capture}}, [&] {
    for (const Message& m : kept) ExpectRead(m);
    // The end of the file: nothing more, nothing printed.
    ExpectReadUntouched(E_FAIL);
  });
  QELREC_EXPECT_CHILD_OK(replayed);
  EXPECT_EQ(replayed.err, kActivated);
}

}  // namespace
}  // namespace qelrec
