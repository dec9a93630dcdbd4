// The capture directory of `mtmq run`: whether a capture fits there, the
// directory made ready for it, and its files read back once it ends.
#pragma once

#include <string>

// What a capture writes per message, as measured on captures of 1,000 to
// 1,600,000 thread messages: a thread message takes 207 bytes of
// ThrMsgRecord.xml (its 16 bytes as hex, and the lines around them); a
// backbone message, of 20 to 259 bytes, about 507 bytes of BBRecord.xml
// and 199 bytes of record traces in trace.log. `mtmq run --help` says so.
constexpr long kThreadMessageBytes = 207;
constexpr long kBackBoneMessageBytes = 507 + 199;

// Why a capture of `thread` thread messages and `backbone` backbone
// messages into `dir` cannot fit, or the empty text. The room is the free
// space of the directory's file system (of its parent's, when the run
// makes it) for a user without privileges, and the files of an earlier
// capture there, which the run removes. MTMQ_TEST_FREE_BYTES stands for
// the free space, for tests. A room that cannot be known refuses nothing:
// making and writing the directory will say why it cannot be used.
std::string CaptureDoesNotFit(const std::string& dir, long thread, long backbone);

// Makes `dir` unless it is there, and checks that it is a directory the
// run can write. Gives the empty text, or why it cannot be used.
std::string MakeCaptureDirectory(const std::string& dir);

// Removes what an earlier capture into `dir` left there, so that the run
// starts from journals of its own: the regular files under the names that
// a capture and its replay write. Anything else under those names (a
// directory, a link) was not made by mtmq and stays, and the run refuses
// to write through it. Adds the names removed to `removed`; gives the
// empty text, or why one could not be removed.
std::string RemoveEarlierCapture(const std::string& dir, std::string& removed);

// Why the journal at `path`, read back whole, is not what the capture sent:
// `expected` messages and its closing line. Empty when it is.
std::string JournalShortfall(const std::string& path, long expected, const char* what);

// The first line the library's journals wrote to the trace about a fault.
std::string TraceFault(const std::string& path);
