// Variables as Linux's efivarfs shows them, so they move between a running
// Linux (/sys/firmware/efi/efivars) and an image: one file a variable, named
// Name-guid (the GUID in lower case), holding the 4 bytes of the attributes,
// little-endian, and then the data.
#pragma once

#include <string>
#include <vector>

#include "driver/platform/firmware.h"

namespace tool {

struct EfivarfsFile {
  std::string FileName;
  std::u16string Name;
  EFI_GUID Guid{};
  UINT32 Attributes = 0;
  std::vector<UINT8> Data;
};

// "Name-guid"; "" (with the reason) for a name no file can carry (one with a
// '/', or a lone surrogate, which has no UTF-8 form).
std::string EfivarfsFileName(const std::u16string& name, const EFI_GUID& guid, std::string* whyNot);

// The variable a file name names: "Name-" and a GUID in its 36-character
// form (hex digits in either case, dashes at their places), the name not
// empty and valid UTF-8. False for anything else.
bool ParseEfivarfsFileName(const std::string& fileName, std::u16string* name, EFI_GUID* guid);

// The errno a system call on efivarfs answers for a service's status (0 for
// EFI_SUCCESS; EINVAL for a status it has no own value for).
int EfivarfsErrno(EFI_STATUS status);

// Whether efivarfs leaves the file of a variable mutable when it makes it.
// Linux marks every variable file immutable (FS_IMMUTABLE_FL), so that a
// careless `rm -rf` cannot delete what the firmware needs to start, except
// the variables it knows to be safe to change: those of the EFI global GUID
// that the boot manager's entries are made of (BootOrder, BootNext and every
// name beginning "Boot", DriverOrder and every name beginning "Driver", the
// ConIn/ConOut/ErrOut consoles and their ...Dev lists, Lang, PlatformLang,
// OsIndications, Timeout) and every variable of Linux's own crash-record
// GUID. Any other file needs `chattr -i` before it is written or removed.
bool EfivarfsMutableByDefault(const std::u16string& name, const EFI_GUID& guid);

// An entry of a directory that import passes over, and why.
struct SkippedEntry {
  std::string FileName;
  std::string Why;
};

// The variable files of `directory`, sorted by name: the regular files named
// Name-guid. Every other entry (a README, a subdirectory, a symbolic link,
// which is never followed, a name that is not UTF-8) is passed over into
// `skipped` with the reason. False, naming the file, when a variable file
// cannot be read or is shorter than the 4 attribute bytes.
bool ReadEfivarfsDirectory(const std::string& directory, std::vector<EfivarfsFile>* files,
                           std::vector<SkippedEntry>* skipped, std::string* error);

// The entries of `directory` named Name-guid, of any kind, sorted.
bool EfivarfsNamesIn(const std::string& directory, std::vector<std::string>* names, std::string* error);

// False (with the reason) when `directory` exists and is not a directory.
bool CheckExportDirectory(const std::string& directory, std::string* error);
// Creates `directory` unless it exists (false when it cannot, or when the
// path is something else).
bool PrepareExportDirectory(const std::string& directory, std::string* error);
bool WriteEfivarfsFile(const std::string& directory, const EfivarfsFile& file, std::string* error);

}  // namespace tool
