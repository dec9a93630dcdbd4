// The form of each line of a journal's records, as the writers put them
// down, and whether the tail of a file is the start of a record.
#pragma once

#include <string_view>

#include "journal_reader.h"

// Whether `tail`, the text from the start of a record to the end of the
// file, is the beginning of a record as the writer puts it down: what a
// capture that was killed while writing it leaves behind.
bool BeginsARecord(Kind kind, std::string_view tail);
