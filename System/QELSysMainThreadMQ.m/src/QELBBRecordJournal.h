// The backbone journal's reader on a given stream, for the journal itself
// and for tools that read a journal file directly.
#pragma once

#include <cstdio>

#include "QELHostExport.h"

// What every error report of the backbone journal starts with.
inline constexpr char kBBRecordError[] = "BBRecord error : ";

// Reads one message from `in` exactly as the journal's reader does: the
// name into the caller's buffer, size and sync, and a new[] data buffer of
// `size` bytes, which is the caller's once all of them are read (also when
// the read fails after that); a read that fails before sets data to null.
// Gives 0, or E_FAIL.
HRESULT QELReadBBMessageFrom(std::FILE* in, char*& className, char*& data, int& size, int& sync);
