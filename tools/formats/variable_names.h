// How a variable is named on the command line: NAME under -g GUID (the EFI
// global GUID when none is given), or name and GUID in one word, either the
// way efivarfs names the variable's file (Name-GUID, as export writes it) or
// the way efivar names it (GUID-Name).
//
// efivarfs's form comes first: its GUID is always the word's last 36
// characters, so it can name any variable, also one whose name holds '-' or
// itself begins with a GUID ("GUID1-X-GUID2" is the variable "GUID1-X" of
// GUID2). A word that is neither form is the name itself.
#pragma once

#include <string>
#include <vector>

#include "driver/platform/firmware.h"

namespace tool {

enum class NameForm {
  NameGuid,  // efivarfs's file name: Name-GUID
  GuidName,  // efivar's: GUID-Name
  Plain,     // the word is the name
};

struct NameReading {
  NameForm Form = NameForm::Plain;
  std::u16string Name;
  EFI_GUID Guid{};  // NameGuid and GuidName only
};

// Every way `word` can be read, the one a command takes first; Plain last
// (absent when the word is not valid UTF-8). The GUID part is the registry
// format in either case, no alias.
std::vector<NameReading> NameReadings(const std::string& word);

}  // namespace tool
