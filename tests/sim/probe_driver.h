// A small driver of the tests' own that the machine boots in place of the
// variable driver. It reaches the machine only through what the entry point
// is given, exactly as a firmware image does, and writes down what it found
// there: the system table, the HOB list and its flash-map records as they lie
// in memory, the mirror's bytes, the providers it could locate through the
// boot services, the FVB instances and the flash window's memory space.
//
// Its "image" is gProbeImage, which ResetProbeImage puts back into its
// load-time state; the entry notes whether it found the image fresh.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "driver/platform/firmware.h"
#include "sim/machine/machine.h"

namespace machinetest {

struct SeenHob {
  UINT16 Type = 0;
  UINT16 Length = 0;
  EFI_GUID Name = {};       // GUID-extension HOBs
  std::vector<UINT8> Data;  // behind the name (GUID extension) or the header
};

// A flash-map record as the probe decoded it from the raw HOB bytes.
struct SeenRecord {
  size_t DataLength = 0;  // bytes the HOB holds behind its name
  UINT8 AreaType = 0;
  UINT32 EntryCount = 0;
  bool HasFirstEntry = false;  // the data reach the end of the first entry
  UINT64 AreaBase = 0;
  UINT64 AreaLength = 0;
  UINT64 MirrorAddress = 0;
};

struct SeenFvb {
  EFI_STATUS AddressStatus = EFI_SUCCESS;
  EFI_PHYSICAL_ADDRESS Address = 0;
  bool HasExtension = false;
};

struct ProbeRecord {
  // Kept across boots.
  int Resets = 0;   // calls of ResetProbeImage
  int Entries = 0;  // calls of the entry point

  // What the last entry found.
  bool FreshImage = false;  // gProbeImage was in its load-time state
  EFI_HANDLE ImageHandle = nullptr;
  EFI_SYSTEM_TABLE* SystemTable = nullptr;
  EFI_BOOT_SERVICES* BootServices = nullptr;
  EFI_RUNTIME_SERVICES* RuntimeServices = nullptr;
  const UINT8* HobList = nullptr;  // nullptr: none in the configuration table
  std::vector<SeenHob> Hobs;       // the handoff HOB first; the end HOB not listed
  std::vector<SeenRecord> FlashMap;
  // The bytes behind the MirrorAddress of the last record whose area starts
  // at FLASH_WINDOW_BASE (as many as its AreaLength); empty without one.
  std::vector<UINT8> MirrorCopy;
  bool ForwardingFound = false;
  bool PerformanceFound = false;
  bool PolicyFound = false;
  bool ResetHandlerFound = false;
  std::vector<SeenFvb> Fvbs;  // in LocateHandleBuffer order
  bool DxeFound = false;
  std::optional<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> FlashWindowSpace;

  // What the entry does last and returns: Action when set, else Answer.
  std::function<EFI_STATUS(EFI_HANDLE, EFI_SYSTEM_TABLE*)> Action;
  EFI_STATUS Answer = EFI_SUCCESS;
};

extern ProbeRecord gProbe;

// The probe's module-wide state, as a loaded image has it.
struct ProbeImage {
  bool Started;
  UINT64 Marker;
};
extern ProbeImage gProbeImage;

void ResetProbeImage();
EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

inline sim::DriverImage ProbeDriver() { return sim::DriverImage{&ProbeEntry, &ResetProbeImage}; }

// Forgets everything recorded, the counters included.
void ClearProbe();

}  // namespace machinetest
