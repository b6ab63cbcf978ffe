// The file calls the drivers use to read their data files (ZwCreateFile, ZwOpenFile,
// ZwReadFile, ZwQueryInformationFile; handles are closed with ZwClose), over one host
// directory that stands for the system's drivers directory.
//
// Only names of the form \SystemRoot\System32\Drivers\<file> are served (the prefix and the
// file name compare ignoring case, as on the platform). <file> must be a plain name inside that
// directory: a further separator (\ or /), "." or "..", a drive or stream colon, a wildcard or
// a control character (NUL included) makes the name invalid, and so does any other root
// (\??\, \Device\, \DosDevices\, a relative name). Every such name is refused with
// STATUS_OBJECT_NAME_INVALID before the host file system is touched. Symbolic links inside the
// directory are not followed. Files are opened for reading only.
#pragma once

#include <string>

#include "platform/io.h"
#include "platform/kernel.h"

// Access rights of files (GENERIC_* and SYNCHRONIZE are in kernel.h).
inline constexpr ACCESS_MASK FILE_READ_DATA = 0x00000001;
inline constexpr ACCESS_MASK FILE_WRITE_DATA = 0x00000002;
inline constexpr ACCESS_MASK FILE_APPEND_DATA = 0x00000004;
inline constexpr ACCESS_MASK FILE_READ_EA = 0x00000008;
inline constexpr ACCESS_MASK FILE_WRITE_EA = 0x00000010;
inline constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x00000080;
inline constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x00000100;
inline constexpr ACCESS_MASK DELETE = 0x00010000;
inline constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
inline constexpr ACCESS_MASK WRITE_DAC = 0x00040000;
inline constexpr ACCESS_MASK WRITE_OWNER = 0x00080000;
inline constexpr ACCESS_MASK FILE_GENERIC_READ =
    READ_CONTROL | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;

inline constexpr ULONG FILE_SHARE_READ = 0x00000001;
inline constexpr ULONG FILE_SHARE_WRITE = 0x00000002;
inline constexpr ULONG FILE_SHARE_DELETE = 0x00000004;

inline constexpr ULONG FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x00000080;

// CreateDisposition.
inline constexpr ULONG FILE_SUPERSEDE = 0;
inline constexpr ULONG FILE_OPEN = 1;
inline constexpr ULONG FILE_CREATE = 2;
inline constexpr ULONG FILE_OPEN_IF = 3;
inline constexpr ULONG FILE_OVERWRITE = 4;
inline constexpr ULONG FILE_OVERWRITE_IF = 5;

// CreateOptions / OpenOptions.
inline constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr ULONG FILE_WRITE_THROUGH = 0x00000002;
inline constexpr ULONG FILE_SEQUENTIAL_ONLY = 0x00000004;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
inline constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;

// IO_STATUS_BLOCK::Information of a successful open.
inline constexpr ULONG_PTR FILE_OPENED = 1;

// ZwReadFile ByteOffset meaning "from the current position" (HighPart -1, LowPart -2).
inline constexpr LONGLONG FILE_USE_FILE_POINTER_POSITION = -2;

enum FILE_INFORMATION_CLASS {
  FileStandardInformation = 5,
  FilePositionInformation = 14,
};

struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};
static_assert(offsetof(FILE_STANDARD_INFORMATION, EndOfFile) == 8);
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);

struct FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
};
static_assert(sizeof(FILE_POSITION_INFORMATION) == 8);

using PIO_APC_ROUTINE = void (*)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

// Opens an existing file of the drivers directory for reading; the handle is closed with
// ZwClose. Passive level; blocks on the host file system.
// STATUS_OBJECT_NAME_INVALID: a name outside the served form (see the file header);
// STATUS_OBJECT_NAME_NOT_FOUND: no such file; STATUS_OBJECT_PATH_NOT_FOUND: no drivers
// directory set (or it is missing); STATUS_FILE_IS_A_DIRECTORY; STATUS_ACCESS_DENIED: write
// access, a disposition other than FILE_OPEN, or a symbolic link or special file;
// STATUS_INVALID_PARAMETER: missing arguments or FILE_DIRECTORY_FILE; or an injected fault.
// IoStatusBlock gets the status and, on success, FILE_OPENED.
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength);
// ZwCreateFile with FILE_OPEN.
NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                    POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                    ULONG ShareAccess, ULONG OpenOptions);

// Reads up to Length bytes at *ByteOffset (nullptr or FILE_USE_FILE_POINTER_POSITION: the
// current position) synchronously; Event and ApcRoutine are not used. IoStatusBlock gets the
// status and the bytes read (fewer than Length at the end of the file). STATUS_END_OF_FILE:
// the offset is at or past the end (0 bytes); STATUS_INVALID_HANDLE,
// STATUS_OBJECT_TYPE_MISMATCH, STATUS_ACCESS_DENIED (not opened for reading),
// STATUS_INVALID_PARAMETER, STATUS_IO_DEVICE_ERROR, or an injected fault. Passive level; blocks.
NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                    PLARGE_INTEGER ByteOffset, PULONG Key);

// FileStandardInformation (EndOfFile is the file size) or FilePositionInformation.
// STATUS_INFO_LENGTH_MISMATCH when Length is below the structure's size,
// STATUS_INVALID_INFO_CLASS for other classes. IoStatusBlock->Information: bytes written.
NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass);

// --- test and tool controls ------------------------------------------------------------------

// The host directory that stands for \SystemRoot\System32\Drivers ("" : none; opens then fail
// with STATUS_OBJECT_PATH_NOT_FOUND). Affects opens from now on.
void SetDriversDirectory(const std::string& hostDirectory);
std::string DriversDirectory();

// One-shot faults: the next open (ZwCreateFile / ZwOpenFile of a valid name) or the next
// ZwReadFile fails with `status` and does nothing. STATUS_SUCCESS disarms.
void FailNextFileOpen(NTSTATUS status);
void FailNextFileRead(NTSTATUS status);

// Files open right now, and opens that succeeded since the start.
ULONG OpenFileCount();
ULONG TotalFileOpens();

// Opens of a well-formed name that the host directory could not serve (a missing file, a
// link, a directory) since the start, and the last of them: the file's name in the drivers
// directory and its status. For the tool, which can name the file on the host.
struct FailedFileOpens {
  ULONG Count = 0;
  std::string LastName;
  NTSTATUS LastStatus = STATUS_SUCCESS;
};
FailedFileOpens FailedFileOpenRecord();
