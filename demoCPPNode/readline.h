// Line input for the dialogue and the Ctrl+C prompt.
#pragma once

#include <cstddef>

// Reads one line from standard input into a 256-byte work buffer, trims space, CR, LF and TAB
// at both ends and stores the rest in lpszDest, a zero-filled field of uDestSize bytes
// (uDestSize - 1 characters). A line that does not fit the field - or not even the work buffer -
// is refused with one line on the console and asked for again; what is left of an over-long line
// is consumed with it, so it never becomes the next answer. At end of input lpszDest is empty,
// which the caller takes as the field's default. With bEcho false nothing typed is shown.
void demoReadLine(char* lpszDest, std::size_t uDestSize, bool bEcho = true);

// Overwrites a buffer that held a secret; the volatile stores cannot be dropped as dead.
void demoWipe(void* pBuf, std::size_t uSize);
