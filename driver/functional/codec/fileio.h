// File reading for the microcode loader: a whole file from the system's drivers directory
// into one paged pool buffer.
#pragma once

#include "platform/ntstatus.h"
#include "platform/types.h"

// Opens `path` (a full kernel path, e.g. "\systemroot\SYSTEM32\DRIVERS\c3mem617.ux") for
// reading, takes its size from the end-of-file position and reads it whole. On success
// *buffer is a paged pool buffer (tag VSKC) the caller frees with ExFreePoolWithTag, or
// nullptr for an empty file, and *length the bytes actually read (fewer than the size on a
// short read). Fails with the status of the open, the size query or the read,
// STATUS_FILE_TOO_LARGE for a file larger than MaxMicrocodeFileBytes (refused before anything
// is allocated or read), or STATUS_INSUFFICIENT_RESOURCES; nothing is kept then.
// Passive level; blocks on the file system.
NTSTATUS ReadWholeFile(const WCHAR* path, UCHAR** buffer, ULONG* length);

// The largest microcode container the driver reads: twice the codec chip's 16 MiB memory,
// room for the record headers and for records that write a region again. Every record goes
// into that memory, so a larger file is no microcode for this box; reading one (gigabytes,
// sparse) would cost its size in memory.
inline constexpr ULONG MaxMicrocodeFileBytes = 32u << 20;
