// The whole simulated machine: one flash part that survives every reboot,
// and for each boot a fresh firmware (Platform) with the FVB instances over
// that part, the FlashMirror, the HOB list with the flash-map records and the
// platform providers a variable driver looks for. A MachineDescription says
// what the machine is made of; Boot starts a driver on it the way firmware
// starts a freshly loaded image, and the test or the tool then calls the
// services through the runtime services table, as the operating system would.
//
// A run is a sequence of boots over one flash: PowerCycle drops the firmware
// and everything in RAM (the mirror, the providers, the driver's memory), and
// the next Boot starts again from the bytes the flash holds. A power cut armed
// on the flash counts flash operations across reboots.
//
// One Machine at a time: it owns the one NorFlash mapped at the window, and
// during a boot the one live Platform.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "sim/firmware/failure_injection.h"
#include "sim/flash/flash_layout.h"
#include "sim/components/flash_mirror.h"
#include "sim/components/forwarding_provider.h"
#include "sim/components/fvb_instance.h"
#include "sim/firmware/hob_list.h"
#include "sim/components/lock_milestone.h"
#include "sim/flash/nor_flash.h"
#include "sim/components/performance_recorder.h"
#include "sim/firmware/platform.h"
#include "sim/components/policy_provider.h"
#include "sim/components/store_reset_handler.h"

namespace sim {

class Machine;

// AreaType of the flash-map record that describes the whole flash device and
// announces the FlashMirror. Any type other than the variable and backup
// types would do: the driver reads such a record only for its mirror address.
inline constexpr UINT8 kAreaTypeFlashDevice = 1;

// How the machine knows a driver without including it: its entry point and
// the function that puts the image back into its load-time state (every
// module-wide item zero). A linked-in driver passes its DriverEntry and
// ResetDriverImage; an image loaded afresh for each boot needs no reset.
struct DriverImage {
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
  void (*ResetImage)() = nullptr;
};

// A provider that answers normally, that is installed but answers every call
// with FailStatus, or that is not installed at all.
struct ProviderChoice {
  enum class State : uint8_t { Present, Failing, Absent };
  State Is = State::Present;
  EFI_STATUS FailStatus = EFI_DEVICE_ERROR;

  static ProviderChoice Present() { return {}; }
  static ProviderChoice Absent() { return {State::Absent, EFI_DEVICE_ERROR}; }
  static ProviderChoice Failing(EFI_STATUS status = EFI_DEVICE_ERROR) { return {State::Failing, status}; }
};

// One flash-map record as the HOB list will hold it.
struct FlashMapRecordSpec {
  FlashMapRecord Record;
  // The first entry's MirrorAddress becomes the boot's FlashMirror address
  // (0 when the machine keeps no mirror): the address is known only once the
  // boot has allocated the mirror.
  bool CarriesMirror = false;
};

// A HOB that is not a flash-map record.
struct ExtraHob {
  UINT16 Type = EFI_HOB_TYPE_GUID_EXTENSION;
  EFI_GUID Name = {};       // the name of a GUID-extension HOB
  std::vector<UINT8> Data;  // after the name (GUID extension) or after the 8-byte header
};

struct MachineDescription {
  // ---- The flash part. Default: one 256 KiB volume at FLASH_WINDOW_BASE,
  // 64 blocks of 4 KiB, whose header is 72 bytes long.
  FlashLayout Flash;

  // ---- Where the flash map puts the two areas. MainStore is
  // [VariableBase, VariableBase + VariableLength); BackupArea begins at
  // BackupBase, or 72 bytes further on when BackupBase is page aligned (the
  // driver's store sits behind the volume header such an area begins with),
  // and is as long as MainStore. These two ranges are the flash the driver
  // owns: a program or erase touching any other byte is a violation.
  UINT64 VariableBase = FLASH_WINDOW_BASE + 0x48;
  UINT64 VariableLength = 0xFFB8;
  std::optional<UINT64> BackupBase = FLASH_WINDOW_BASE + 0x10000;  // nullopt: no backup record, nothing owned

  // ---- The FlashMirror: a RAM copy of the whole window, filled from the
  // flash at each boot.
  bool Mirror = true;

  // ---- The HOB list. Without HobList the configuration table has none. With
  // it, the list holds the handoff HOB, OtherHobs, then the flash-map records
  // in this order: RecordsBefore; the flash-device record (first entry at the
  // window base, AreaLength the window size, MirrorAddress the mirror) when
  // Mirror and AnnounceMirror; the AREA_TYPE_VARIABLES record (one entry,
  // VariableBase and VariableLength) when AnnounceVariableArea; the
  // AREA_TYPE_BACKUP record (one entry, BackupBase and VariableLength) when
  // BackupBase is set; RecordsAfter; and the end-of-list HOB.
  bool HobList = true;
  bool AnnounceMirror = true;
  bool AnnounceVariableArea = true;
  std::vector<FlashMapRecordSpec> RecordsBefore;
  std::vector<FlashMapRecordSpec> RecordsAfter;
  std::vector<ExtraHob> OtherHobs;

  // ---- Providers.
  ProviderChoice Forwarding;
  ProviderChoice Performance;
  // nullopt: no provider. The behaviour says whether GetPolicyData answers
  // the table, fails, or writes part of it and then fails.
  std::optional<PolicyProviderBehaviour> Policy = PolicyProviderBehaviour{};
  // nullopt: no handler; otherwise what NotifyStoreReset answers.
  std::optional<EFI_STATUS> StoreResetAnswer = EFI_SUCCESS;
  // Announce the lock milestone once before the driver starts.
  bool LockMilestoneBeforeEntry = false;
  // The PI DXE services table in the configuration table.
  bool DxeServices = true;
  // The platform's Secure Boot setting, a GUID-extension HOB named
  // SECURE_BOOT_SETTING_HOB_GUID put first in the HOB list (when HobList)
  // whose one byte is this value (SECURE_BOOT_SETTING_ENFORCED, _NOT_ENFORCED
  // or _ABSENT). nullopt: no such HOB, which the driver takes as enforcing.
  std::optional<UINT8> SecureBootSetting;

  // ---- The FVB instances, one per volume.
  FvbOptions Fvb;

  // ---- The firmware's own options (memory sizes, how violations are
  // reported). Its InstallDxeServices and InstallHobList are replaced by
  // DxeServices and HobList above.
  PlatformOptions Firmware;

  // ---- Failures for the boot, armed on the fresh Platform right before the
  // entry point is called, so their counts start with the driver's first call
  // (Injection::Fail(Service::AllocatePool).OnCall(3): the driver's third
  // AllocatePool fails).
  std::vector<Injection> BootInjections;
  // Called once everything is installed and before the injections are armed
  // and the entry runs: the place to arm FVB faults or change the boot.
  std::function<void(Machine&)> BeforeEntry;

  // ---- Derived values.
  // Where BackupArea begins (nullopt without a backup record).
  std::optional<UINT64> BackupAreaBase() const;
  // The flash-map records in HOB order, as described above.
  std::vector<FlashMapRecordSpec> FlashMapRecords() const;
};

class Machine {
 public:
  // A machine over a blank part (every byte 0xFF but the volume headers), over
  // the raw bytes of the whole window, or over an image file of them. nullptr,
  // with the reason in *error, when the flash cannot be built (a bad layout,
  // an image of the wrong length, another part already mapped).
  static std::unique_ptr<Machine> Create(const MachineDescription& description = {}, std::string* error = nullptr);
  static std::unique_ptr<Machine> FromImage(const MachineDescription& description, const std::vector<UINT8>& image,
                                            std::string* error = nullptr);
  static std::unique_ptr<Machine> LoadImage(const MachineDescription& description, const std::string& path,
                                            std::string* error = nullptr);
  ~Machine();  // ends the boot (as PowerCycle does), then releases the flash
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const MachineDescription& Description() const { return description_; }
  // Changes take effect at the next Boot, except Flash: the part is built once.
  MachineDescription& EditDescription() { return description_; }
  NorFlash& Flash() { return *flash_; }
  const NorFlash& Flash() const { return *flash_; }

  // MainStore and BackupArea as the description places them.
  UINT64 NvBase() const { return description_.VariableBase; }
  UINT64 NvAreaLength() const { return description_.VariableLength; }
  std::optional<UINT64> BackupAreaBase() const { return description_.BackupAreaBase(); }

  // ---- A boot. Ends the boot that is running, if any (a reset), powers the
  // flash up, then: a fresh Platform; the flash window announced and one FVB
  // instance per volume; the mirror filled from the flash; the HOB list; the
  // providers; BeforeEntry; the boot injections; the image reset; and the
  // entry point called with (ImageHandle, SystemTable). Returns the entry's
  // status (EFI_INVALID_PARAMETER, and nothing done, without an entry point).
  EFI_STATUS Boot(const DriverImage& image);
  bool Booted() const { return platform_ != nullptr; }
  // What the last entry returned; nullopt before the first boot.
  std::optional<EFI_STATUS> EntryStatus() const { return entryStatus_; }

  // ---- The live boot (nullptr between boots, or for what is absent).
  sim::Platform* Firmware() const { return platform_.get(); }
  EFI_SYSTEM_TABLE* SystemTable() const;
  EFI_RUNTIME_SERVICES* RuntimeServices() const;
  EFI_HANDLE ImageHandle() const;
  FlashMirror* Mirror() const { return mirror_.get(); }
  const std::vector<std::unique_ptr<FvbInstance>>& FvbInstances() const { return instances_; }
  ForwardingProvider* Forwarding() const { return forwarding_.get(); }
  PerformanceRecorder* Recorder() const { return recorder_.get(); }
  PolicyProvider* Policy() const { return policy_.get(); }
  StoreResetHandler* ResetHandler() const { return resetHandler_.get(); }
  LockMilestone* Milestone() const { return milestone_.get(); }
  // The installed HOB list (nullptr when the description has none).
  const VOID* HobList() const { return hobList_; }

  // ---- What the operating system and the platform do during a boot. Each
  // answers EFI_NOT_READY between boots.
  EFI_STATUS ExitBootServices();
  // SetVirtualAddressMap as an operating system loader calls it after
  // ExitBootServices, every runtime range given a fresh address
  // (Platform::SetVirtualAddressMap). Afterwards RuntimeServices() and
  // SystemTable() give the tables at their new addresses.
  EFI_STATUS SetVirtualAddressMap();
  // Announces the lock milestone once more (sim/components/lock_milestone.h).
  EFI_STATUS InstallLockMilestone();
  // Locates STORE_INVALIDATE_PROTOCOL_GUID and calls its InvalidateStore:
  // EFI_NOT_FOUND when nobody installed it, else what the call returns. The
  // caller is a component that located the protocol during boot and, after
  // the switch to virtual addressing, converted its pointer to the interface.
  EFI_STATUS CallInvalidateStore();

  // ---- Power. PowerCycle ends the boot: the Platform, the mirror, the
  // providers and the driver's memory are gone, the image is reset; the flash
  // keeps its bytes (and its armed cut) for the next Boot.
  void PowerCycle();
  // The power fails during the nth flash operation from now (1: the next),
  // which applies only its first `bytes` bytes; counted across reboots.
  void ArmPowerCut(UINT64 nth, UINT64 bytes = 0);
  // The same under any fault model (sim/flash/nor_flash.h, CutModel).
  void ArmPowerCut(const PowerCut& cut);
  void DisarmPowerCut();
  // The nth flash operation from now fails with EFI_DEVICE_ERROR, the power
  // staying on (sim/flash/nor_flash.h, DeviceError); counted across reboots.
  void ArmDeviceError(const DeviceError& error);
  void DisarmDeviceError();
  // The power failed during this boot (cleared when the next Boot powers the
  // flash up).
  bool PowerLost() const;

  // ---- Violations of every boot of this machine and of the flash, each
  // once. They outlive PowerCycle until ClearViolations.
  std::vector<std::string> Violations() const;
  void ClearViolations();
  // The violations one a line, or "" when there is none.
  std::string ViolationReport() const;

 private:
  explicit Machine(const MachineDescription& description) : description_(description) {}
  static std::unique_ptr<Machine> Finish(const MachineDescription& description, std::unique_ptr<NorFlash> flash);
  void EndBoot();
  void DeclareOwnedRanges();
  void InstallHobList();
  void InstallProviders();

  MachineDescription description_;
  std::unique_ptr<NorFlash> flash_;
  DriverImage image_;
  std::optional<EFI_STATUS> entryStatus_;
  std::vector<std::string> pastViolations_;  // platform violations of ended boots

  // The boot, in the order it is torn down (reverse of building).
  std::unique_ptr<sim::Platform> platform_;
  std::vector<std::unique_ptr<FvbInstance>> instances_;
  std::unique_ptr<FlashMirror> mirror_;
  const VOID* hobList_ = nullptr;
  std::unique_ptr<ForwardingProvider> forwarding_;
  std::unique_ptr<PerformanceRecorder> recorder_;
  std::unique_ptr<PolicyProvider> policy_;
  std::unique_ptr<StoreResetHandler> resetHandler_;
  std::unique_ptr<LockMilestone> milestone_;
};

}  // namespace sim
