// What a start-up found in the flash and what it did about it: the two areas
// read before and after the boot, the conditions the start-up acts on
// (damaged or erased headers, an old header version, an unfinished rewrite, an
// erased Size field, duplicate live copies, the reset trigger, an invalidated
// store, written bytes in the free space, too little room), the flash work
// the boot did in each area, and which variables it kept, changed, lost or
// brought back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "sim/flash/nor_flash.h"
#include "tools/session/result.h"
#include "tools/session/store_walk.h"

namespace tool {

struct CheckFinding {
  std::string Code;  // a stable word for scripts ("main-header-erased", "duplicates", ...)
  std::string Text;
  // Where a finding about one place lies: from MainStore's first byte, and
  // in the image.
  std::optional<UINT64> Offset;
  std::optional<UINT64> ImageOffset;
};

struct AreaWork {
  std::string Area;
  UINT64 Erases = 0;        // erase operations that touched the area
  UINT64 WholeErases = 0;   // times every byte of the area was erased
  UINT64 HeaderErases = 0;  // further times its 16 header bytes alone were

  UINT64 Programs = 0;
  UINT64 BytesProgrammed = 0;
};

struct VariableChange {
  VariableName Key;
  std::string Change;  // "lost", "changed", "appeared"
};

struct CheckReport {
  EFI_STATUS BootStatus = EFI_SUCCESS;
  std::vector<StoreView> Before;  // MainStore, BackupArea
  std::vector<StoreView> After;
  std::vector<CheckFinding> Found;
  // What is no damage but worth a word: a plain record named as a key
  // database (PK, KEK, db, dbx, dbt, dbr without the authenticated bit),
  // which an older tool could write and which is no enrolled key.
  std::vector<CheckFinding> Warnings;
  std::vector<AreaWork> Work;
  UINT64 VariablesBefore = 0;
  UINT64 VariablesAfter = 0;
  std::vector<VariableChange> Changes;
};

// `operations` are the flash operations of the boot, their addresses
// physical, the window at `windowBase`; `mirror`: the machine announced a
// FlashMirror, with which the start-up resolves duplicate live copies before
// it judges the room.
CheckReport BuildCheckReport(const std::vector<UINT8>& before, const std::vector<UINT8>& after,
                             const AreaPlacement& placement, const std::vector<sim::FlashOperation>& operations,
                             UINT64 windowBase, EFI_STATUS bootStatus, bool mirror = true);
// What a start-up threw away of the variables MainStore's records held: the
// ones it lost, and the ones it took to another value (an older copy from
// BackupArea, the other of two live copies), whose newer record it dropped.
struct StartupLoss {
  UINT64 Held = 0;  // variables of MainStore's records before the start-up
  std::vector<VariableName> Lost;
  std::vector<VariableName> Changed;
  bool Any() const { return !Lost.empty() || !Changed.empty(); }
};
StartupLoss LossOf(const CheckReport& report);
// The loss in words: how many variables, which, what the start-up found
// wrong where (the findings with their places), and what it made of them
// ("the start-up lost 3 of the 3 variable(s) ...: MainStore's header is
// damaged at image 0x00051 ...; it rebuilt MainStore from BackupArea, which
// held none of them"). "" when nothing was lost.
std::string LossText(const CheckReport& report);

// The report as data: the fields of check's result.
Json CheckFields(const CheckReport& report);
// The text of check's result, from its status (the start-up's) and fields.
std::string CheckText(const std::string& status, const Json& fields);

}  // namespace tool
