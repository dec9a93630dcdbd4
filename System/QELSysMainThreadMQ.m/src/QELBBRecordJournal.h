// The backbone journal's reader on a given stream, for the journal itself
// and for tools that read a journal file directly.
#pragma once

#include <cstdio>

#include "QELHostExport.h"

// Reads one message from `in` exactly as the journal's reader does: the
// name into the caller's buffer, a new[] data buffer that is the caller's
// from its allocation on, size and sync. Gives 0, or E_FAIL.
HRESULT QELReadBBMessageFrom(std::FILE* in, char*& className, char*& data, int& size, int& sync);
