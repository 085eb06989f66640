// Variables in and out of files other than efivarfs directories: the UEFI
// Shell's `dmpstore -s` save files, and one JSON document. `import` tells
// them apart by their content.
//
// A dmpstore save file is, for each variable in turn: UINT32 NameSize, UINT32
// DataSize, the name (NameSize bytes of UTF-16 with its terminating 0), the
// vendor GUID (16 bytes), UINT32 Attributes, the data, and a UINT32 CRC32 (the
// IEEE 802.3 polynomial, as the firmware's CalculateCrc32) of every byte of
// the entry before it; all little-endian, nothing between the entries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "tools/formats/efivarfs.h"
#include "tools/image/image_file.h"

namespace tool {

// CRC-32 (reflected, polynomial 0xEDB88320, initial and final ~0).
UINT32 Crc32(const UINT8* data, size_t length);

// The save file of `variables`, in their order.
std::vector<UINT8> DmpstoreBytes(const std::vector<EfivarfsFile>& variables);
// Every entry of a save file (FileName "entry N"). False, naming the first
// entry that is truncated, has a bad CRC or a malformed name, and with no
// variable returned: a damaged file is refused whole.
bool ParseDmpstore(const std::vector<UINT8>& bytes, std::vector<EfivarfsFile>* variables, std::string* error);

// The file is a JSON document (its first byte that is not white space is '{').
bool LooksLikeJson(const std::vector<UINT8>& bytes);
// The JSON document: "format" "varstore-variables", "version" 1, the layout
// and every variable as `list --json` shows one (name, GUID, attributes as a
// number and as letters, size) with its data as hex; one line and a newline.
// A name that is not well-formed UTF-16 (a lone surrogate, which neither
// UTF-8 nor a JSON parser carries) is written with U+FFFD in the surrogate's
// place for the reader, and exactly as "name_utf16": the hex of its UTF-16LE
// code units, without the terminating 0.
std::string VariablesJson(const FlashGeometry& layout, const std::vector<EfivarfsFile>& variables);
// Its variables back ("name_utf16", when there, is the name), and its
// layout when it has one. False, naming the entry or field at fault, for a
// document that is not one (another "format", a later "version", a "layout"
// that is not one); nothing is returned then.
bool ParseVariablesJson(const std::vector<UINT8>& bytes, std::vector<EfivarfsFile>* variables, std::string* error,
                        std::optional<FlashGeometry>* layout = nullptr);
// Whether two layouts place the stores alike (the fields a document keeps).
bool SameLayout(const FlashGeometry& a, const FlashGeometry& b);

}  // namespace tool
