// What `mtmq journal dump` prints for each message.
#pragma once

#include "journal_reader.h"

// The message's fields on a line, then its bytes as hex and text, 16 a
// row, after a blank line from the second message on; with `json`, one
// object on a line.
void DumpMessage(const Message& m, bool json);
