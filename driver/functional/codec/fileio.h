// File reading for the microcode loader: a whole file from the system's drivers directory
// into one paged pool buffer.
#pragma once

#include "platform/ntstatus.h"
#include "platform/types.h"

// Opens `path` (a full kernel path, e.g. "\systemroot\SYSTEM32\DRIVERS\c3mem617.ux") for
// reading, takes its size from the end-of-file position and reads it whole. On success
// *buffer is a paged pool buffer (tag VSKC) the caller frees with ExFreePoolWithTag, or
// nullptr for an empty file, and *length the bytes actually read (fewer than the size on a
// short read). Fails with the status of the open, the size query or the read, or
// STATUS_INSUFFICIENT_RESOURCES (no memory, or a file of 4 GiB or more); nothing is kept then.
// Passive level; blocks on the file system.
NTSTATUS ReadWholeFile(const WCHAR* path, UCHAR** buffer, ULONG* length);
