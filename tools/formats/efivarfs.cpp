/*
 * Turns variables into efivarfs files and back. ReadEfivarfsDirectory takes the sorted list from
 * EntryNames, lets NotAVariableFile judge each entry and fill in its name and GUID, then loads the
 * content with ReadRegularFile and splits it into attributes and data. WriteEfivarfsFile joins
 * those two again under the FileName its caller has set, in a directory that
 * PrepareExportDirectory can make beforehand. The remaining functions translate names and statuses
 * and touch no files. Failures come back as false, or as "" from EfivarfsFileName, with a reason
 * where the caller gave room for one.
 */
#include "tools/formats/efivarfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "driver/base/mem.h"
#include "tools/image/image_file.h"
#include "tools/text/value_text.h"
#include "tools/text/concat.h"

namespace tool {
namespace {

// 32 hex digits and 4 dashes: 8+1+4+1+4+1+4+1+12 = 36.
constexpr size_t kGuidText = 36;

// EFI_GLOBAL_VARIABLE and the GUID Linux keeps its crash records (pstore) under.
constexpr EFI_GUID kGlobalGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr EFI_GUID kLinuxCrashGuid = {0xCFC8FC79, 0xBE2E, 0x4DDC, {0x97, 0xF0, 0x9F, 0x98, 0xBF, 0xE2, 0x98, 0xA0}};

// Comparing raw bytes is enough because the fields (4+2+2+8 bytes) fill the 16 without padding.
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Returns false in every case, so a caller can report and leave in one statement; a null `error`
// just drops the text.
bool Fail(std::string* error, const std::string& what) {
  if (error != nullptr) *error = what;
  return false;
}

}  // namespace

// "" can stand for failure because a successful result holds at least the dash and the GUID.
std::string EfivarfsFileName(const std::u16string& name, const EFI_GUID& guid, std::string* whyNot) {
  for (size_t i = 0; i < name.size(); ++i) {
    const bool high = name[i] >= 0xD800 && name[i] <= 0xDBFF;
    const bool low = name[i] >= 0xDC00 && name[i] <= 0xDFFF;
    // A proper pair is stepped over as one, or its low half would look lone on the next round.
    // D83D DE00 passes; DE00 D83D is refused at its first unit. The bound keeps a high surrogate
    // at the very end from being paired with nothing.
    if (high && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      ++i;
    } else if (high || low) {
      if (whyNot != nullptr) *whyNot = "its name holds a lone surrogate, which has no UTF-8 form";
      return "";
    }
  }
  const std::string text = Utf16ToUtf8(name);
  if (text.find('/') != std::string::npos) {
    if (whyNot != nullptr) *whyNot = "its name holds a '/', which no file name can";
    return "";
  }
  return text + "-" + FormatGuidLower(guid);
}

// The name list counts only under the global GUID: a "Boot0001" of some vendor's GUID is not
// mutable.
bool EfivarfsMutableByDefault(const std::u16string& name, const EFI_GUID& guid) {
  if (SameGuid(guid, kLinuxCrashGuid)) return true;
  if (!SameGuid(guid, kGlobalGuid)) return false;
  // A trailing '*' takes any name that begins with what stands before it.
  static const char16_t* const kNames[] = {u"Boot*",  u"Driver*",      u"ConIn",         u"ConInDev",
                                           u"ConOut", u"ConOutDev",    u"ErrOut",        u"ErrOutDev",
                                           u"Lang",   u"PlatformLang", u"OsIndications", u"Timeout"};
  for (const char16_t* entry : kNames) {
    const std::u16string pattern = entry;
    if (pattern.back() == u'*') {
      // compare() cuts its count to the length of `name`, so "Boo" against "Boot" is unequal
      // rather than out of range, while "Boot" itself and "BootOrder" match.
      if (name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0) return true;
    } else if (name == pattern) {
      return true;
    }
  }
  return false;
}

int EfivarfsErrno(EFI_STATUS status) {
  switch (status) {
    case EFI_SUCCESS: return 0;
    case EFI_INVALID_PARAMETER: return EINVAL;
    case EFI_OUT_OF_RESOURCES: return ENOSPC;
    case EFI_DEVICE_ERROR: return EIO;
    case EFI_WRITE_PROTECTED: return EPERM;
    case EFI_SECURITY_VIOLATION: return EACCES;
    case EFI_NOT_FOUND: return ENOENT;
    case EFI_ABORTED: return EINTR;
    default: return EINVAL;
  }
}

bool ParseEfivarfsFileName(const std::string& fileName, std::u16string* name, EFI_GUID* guid) {
  // The shortest name accepted has 38 characters: one for the variable, the dash, 36 of GUID. The
  // size test must come first, since the index would wrap below zero on a shorter string.
  if (fileName.size() < kGuidText + 2 || fileName[fileName.size() - kGuidText - 1] != '-') return false;
  const std::string text = fileName.substr(fileName.size() - kGuidText);
  for (size_t i = 0; i < text.size(); ++i) {
    // The dashes follow groups of 8, 4, 4 and 4 digits. Fixing the shape here keeps any other
    // spelling ParseGuid might take from counting as a file name.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  std::string why;
  if (!ParseGuid(text, guid, &why)) return false;
  // Only the last 37 characters are cut off, so a name may hold dashes itself: "My-Var-<guid>"
  // gives "My-Var". Use the outputs only after true; `guid` may be set although the name failed.
  return Utf8ToUtf16(fileName.substr(0, fileName.size() - kGuidText - 1), name, &why) && !name->empty();
}

namespace {

bool EntryNames(const std::string& directory, std::vector<std::string>* names, std::string* error) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return Fail(error, "cannot read the directory " + directory + ": " + std::strerror(errno));
  names->clear();
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names->push_back(name);
  }
  closedir(dir);
  // readdir gives no useful order; sorting makes results the same from run to run.
  std::sort(names->begin(), names->end());
  return true;
}

// Why an entry is no variable file ("" when it is one): not a regular file,
// or a name that is not Name-guid with a UTF-8 name.
std::string NotAVariableFile(const std::string& path, const std::string& fileName, EfivarfsFile* file) {
  struct stat info;
  // lstat looks at the link itself, where stat would report its target and the next test could
  // never be true.
  if (lstat(path.c_str(), &info) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
  if (S_ISLNK(info.st_mode)) return "is a symbolic link, which import never follows";
  if (!S_ISREG(info.st_mode)) return "is not a regular file";
  std::string why;
  if (fileName.size() < kGuidText + 1 || fileName[fileName.size() - kGuidText - 1] != '-' ||
      !ParseGuid(fileName.substr(fileName.size() - kGuidText), &file->Guid, &why)) {
    return "is not named Name-guid (such as BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c)";
  }
  // This is parsing as well as checking: on "" the caller finds Guid and Name filled in.
  if (!Utf8ToUtf16(fileName.substr(0, fileName.size() - kGuidText - 1), &file->Name, &why)) {
    return "is not named Name-guid: the variable name " + why;
  }
  return "";
}

// The bytes of a regular file, never through a symbolic link, never waiting
// on a FIFO put in the file's place since it was examined.
bool ReadRegularFile(const std::string& path, std::vector<UINT8>* bytes, std::string* error) {
  // O_NOFOLLOW makes open fail when the last part of the path is a link. O_NONBLOCK lets opening a
  // FIFO return at once, so that the fstat below can turn it down.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(error, "cannot open " + path + ": " + std::strerror(errno));
  struct stat info;
  // Asks the open descriptor, not the path, so the answer is about the very file that is read
  // next.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return Fail(error, "cannot read " + path + ": it is not a regular file");
  }
  bytes->clear();
  UINT8 chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // The message is built before close, which may change errno.
      std::string message = "cannot read " + path;
      message.append(": ").append(std::strerror(errno));
      close(fd);
      return Fail(error, message);
    }
    if (got == 0) break;
    bytes->insert(bytes->end(), chunk, chunk + got);
  }
  close(fd);
  return true;
}

}  // namespace

bool ReadEfivarfsDirectory(const std::string& directory, std::vector<EfivarfsFile>* files,
                           std::vector<SkippedEntry>* skipped, std::string* error) {
  std::vector<std::string> names;
  if (!EntryNames(directory, &names, error)) return false;
  files->clear();
  skipped->clear();
  for (const std::string& fileName : names) {
    const std::string path = Concat(directory, "/", fileName);
    EfivarfsFile file;
    file.FileName = fileName;
    const std::string why = NotAVariableFile(path, fileName, &file);
    if (!why.empty()) {
      skipped->push_back({fileName, why});
      continue;
    }
    std::vector<UINT8> bytes;
    if (!ReadRegularFile(path, &bytes, error)) return false;
    // Exactly 4 bytes is a variable with empty data. The bytes 07 00 00 00 01 give Attributes 7
    // and one data byte, 01.
    if (bytes.size() < 4) {
      return Fail(error, path + " is " + std::to_string(bytes.size()) +
                             " bytes long: an efivarfs file begins with 4 bytes of attributes");
    }
    file.Attributes = ReadUnaligned32(bytes.data());
    file.Data.assign(bytes.begin() + 4, bytes.end());
    files->push_back(std::move(file));
  }
  return true;
}

bool EfivarfsNamesIn(const std::string& directory, std::vector<std::string>* names, std::string* error) {
  std::vector<std::string> all;
  if (!EntryNames(directory, &all, error)) return false;
  names->clear();
  for (const std::string& name : all) {
    std::u16string variable;
    EFI_GUID guid;
    if (ParseEfivarfsFileName(name, &variable, &guid)) names->push_back(name);
  }
  return true;
}

bool CheckExportDirectory(const std::string& directory, std::string* error) {
  struct stat info;
  // A path that cannot be examined passes, a missing one included, since nothing is created here.
  if (stat(directory.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
    return Fail(error, directory + " is not a directory");
  return true;
}

bool PrepareExportDirectory(const std::string& directory, std::string* error) {
  struct stat info;
  if (stat(directory.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return Fail(error, directory + " is not a directory");
    return true;
  }
  // Makes the last part of the path only; its parents must exist. The umask narrows the mode.
  if (mkdir(directory.c_str(), 0777) != 0) {
    return Fail(error, "cannot create the directory " + directory + ": " + std::strerror(errno));
  }
  return true;
}

bool WriteEfivarfsFile(const std::string& directory, const EfivarfsFile& file, std::string* error) {
  std::vector<UINT8> bytes(4);
  WriteUnaligned32(bytes.data(), file.Attributes);
  bytes.insert(bytes.end(), file.Data.begin(), file.Data.end());
  return WriteFileAtomically(directory + "/" + file.FileName, bytes, error);
}

}  // namespace tool
