/*
 * Puts a simulated machine together from its description and runs driver boots on it. The flash
 * part lives as long as the machine, while Boot builds the platform, volumes, mirror, HOB list and
 * providers in order of dependency and EndBoot takes them down in reverse. A non-null platform_
 * marks a running boot, and the calls that need one test it first. When a boot ends, its platform
 * violations move to pastViolations_, so that Violations can join them with the live platform's
 * and the flash's own.
 */
#include "sim/machine/machine.h"

#include "sim/firmware/protocol_database.h"
#include "sim/base/hex_number.h"

namespace sim {
namespace {

// A backup base at a page boundary is the start of a firmware volume whose
// one-entry header (72 bytes) the store sits behind.
constexpr UINT64 kBackupVolumeHeaderBytes = 72;
constexpr UINT64 kPageMask = 0xFFF;

// Flash violations reach the live Platform too, with this prefix; the flash
// keeps its own list, so those copies are left out of the machine's list.
constexpr char kFlashViolationPrefix[] = "flash: ";

// The array size counts the terminating zero, hence the minus one. A text shorter than the prefix
// compares unequal and is kept.
bool IsFlashCopy(const std::string& violation) {
  return violation.compare(0, sizeof kFlashViolationPrefix - 1, kFlashViolationPrefix) == 0;
}

FlashMapRecordSpec OneEntryRecord(UINT8 type, UINT64 base, UINT64 length) {
  FlashMapRecordSpec spec;
  spec.Record.AreaType = type;
  spec.Record.Entries.push_back(FlashMapEntry{base, length, 0});
  return spec;
}

}  // namespace

// ---- MachineDescription.

std::optional<UINT64> MachineDescription::BackupAreaBase() const {
  if (!BackupBase) return std::nullopt;
  // With the window base as origin, the default base 0x10000 has no bits under the mask and
  // becomes 0x10048, while a base of 0x10048 already points past a header and is returned as it
  // is.
  return (*BackupBase & kPageMask) == 0 ? *BackupBase + kBackupVolumeHeaderBytes : *BackupBase;
}

std::vector<FlashMapRecordSpec> MachineDescription::FlashMapRecords() const {
  std::vector<FlashMapRecordSpec> records = RecordsBefore;
  if (Mirror && AnnounceMirror) {
    FlashMapRecordSpec device = OneEntryRecord(kAreaTypeFlashDevice, Flash.WindowBase, Flash.WindowSize);
    device.CarriesMirror = true;
    records.push_back(device);
  }
  if (AnnounceVariableArea) records.push_back(OneEntryRecord(kAreaTypeVariables, VariableBase, VariableLength));
  // Announces BackupBase as given, without the header step that BackupAreaBase adds for the owned
  // range.
  if (BackupBase) records.push_back(OneEntryRecord(kAreaTypeBackup, *BackupBase, VariableLength));
  records.insert(records.end(), RecordsAfter.begin(), RecordsAfter.end());
  return records;
}

// ---- Machine: building.

std::unique_ptr<Machine> Machine::Finish(const MachineDescription& description, std::unique_ptr<NorFlash> flash) {
  // The factory that returned null has already reported the reason, so nothing is added here.
  if (flash == nullptr) return nullptr;
  std::unique_ptr<Machine> machine(new Machine(description));
  machine->flash_ = std::move(flash);
  machine->DeclareOwnedRanges();
  return machine;
}

std::unique_ptr<Machine> Machine::Create(const MachineDescription& description, std::string* error) {
  return Finish(description, NorFlash::Create(description.Flash, error));
}

std::unique_ptr<Machine> Machine::FromImage(const MachineDescription& description, const std::vector<UINT8>& image,
                                            std::string* error) {
  return Finish(description, NorFlash::FromImage(description.Flash, image, error));
}

std::unique_ptr<Machine> Machine::LoadImage(const MachineDescription& description, const std::string& path,
                                            std::string* error) {
  return Finish(description, NorFlash::LoadImage(description.Flash, path, error));
}

Machine::~Machine() {
  // The FVB instances and the mirror were built over the flash, so the boot has to end before the
  // part is released.
  EndBoot();
  flash_.reset();
}

void Machine::DeclareOwnedRanges() {
  // Clearing first keeps repeated calls from piling up ranges. Boot calls this again because the
  // description may have been edited since the last one, and a range left from the old areas would
  // hide violations.
  flash_->ClearOwnedRanges();
  flash_->AddOwnedRange(description_.VariableBase, description_.VariableLength);
  if (const std::optional<UINT64> backup = description_.BackupAreaBase()) {
    flash_->AddOwnedRange(*backup, description_.VariableLength);
  }
}

// ---- Boot.

EFI_STATUS Machine::Boot(const DriverImage& image) {
  if (image.Entry == nullptr) return EFI_INVALID_PARAMETER;
  // This must come before image_ is replaced, since EndBoot resets the previous driver through the
  // old image_.
  EndBoot();
  flash_->PowerUp();
  DeclareOwnedRanges();
  image_ = image;

  PlatformOptions options = description_.Firmware;
  options.InstallDxeServices = description_.DxeServices;
  // The machine installs its own list further down, once the mirror exists and its address can be
  // written into the flash-map records.
  options.InstallHobList = false;
  platform_ = std::make_unique<sim::Platform>(options);

  instances_ = InstallFlashVolumes(*flash_, description_.Fvb);
  if (description_.Mirror) {
    mirror_ = FlashMirror::Create(*flash_);
    // A missing mirror does not stop the boot. The violation is recorded and the records then
    // carry a mirror address of 0.
    if (mirror_ == nullptr) platform_->RecordViolation("machine: no memory for the FlashMirror");
  }
  InstallHobList();
  InstallProviders();

  if (description_.BeforeEntry) description_.BeforeEntry(*this);
  for (const Injection& injection : description_.BootInjections) platform_->Inject(injection);

  // EndBoot resets only an image that has already been booted, so this call covers the first boot
  // and a change to another driver.
  if (image_.ResetImage != nullptr) image_.ResetImage();
  entryStatus_ = image_.Entry(platform_->ImageHandle(), platform_->SystemTable());
  return *entryStatus_;
}

void Machine::InstallHobList() {
  if (!description_.HobList) return;
  HobListBuilder builder;
  if (description_.SecureBootSetting.has_value()) {
    builder.AddGuidHob(SECURE_BOOT_SETTING_HOB_GUID, std::vector<UINT8>{*description_.SecureBootSetting});
  }
  for (const ExtraHob& hob : description_.OtherHobs) {
    if (hob.Type == EFI_HOB_TYPE_GUID_EXTENSION) {
      builder.AddGuidHob(hob.Name, hob.Data);
    } else {
      builder.AddHob(hob.Type, hob.Data);
    }
  }
  const UINT64 mirrorAddress = mirror_ != nullptr ? mirror_->Address() : 0;
  for (FlashMapRecordSpec spec : description_.FlashMapRecords()) {
    // The loop works on a copy of each record, so this boot's address does not end up in the
    // description. A record without entries has nowhere to put the address and is passed on
    // unchanged.
    if (spec.CarriesMirror && !spec.Record.Entries.empty()) spec.Record.Entries[0].MirrorAddress = mirrorAddress;
    builder.AddFlashMapRecord(spec.Record);
  }
  hobList_ = builder.Install(*platform_);
}

void Machine::InstallProviders() {
  // A provider that cannot be installed becomes a violation and the boot carries on, leaving the
  // matching pointer null for callers to see.
  auto report = [this](const char* what, EFI_STATUS status) {
    platform_->RecordViolation(std::string("machine: cannot install the ") + what + ": status " + HexNumber(status));
  };
  EFI_STATUS status = EFI_SUCCESS;
  if (description_.Forwarding.Is != ProviderChoice::State::Absent) {
    forwarding_ = ForwardingProvider::Install(&status);
    if (forwarding_ == nullptr) {
      // A failing provider is installed like a normal one and only then told to fail, so the
      // driver still finds it and gets the error from its calls.
      report("forwarding provider", status);
    } else if (description_.Forwarding.Is == ProviderChoice::State::Failing) {
      forwarding_->AnswerWith(description_.Forwarding.FailStatus);
    }
  }
  if (description_.Performance.Is != ProviderChoice::State::Absent) {
    recorder_ = PerformanceRecorder::Install(&status);
    if (recorder_ == nullptr) {
      report("performance recorder", status);
    } else if (description_.Performance.Is == ProviderChoice::State::Failing) {
      recorder_->FailWith(description_.Performance.FailStatus);
    }
  }
  if (description_.Policy) {
    policy_ = PolicyProvider::Install(*description_.Policy, &status);
    if (policy_ == nullptr) report("policy provider", status);
  }
  if (description_.StoreResetAnswer) {
    resetHandler_ = StoreResetHandler::Install(*description_.StoreResetAnswer, &status);
    if (resetHandler_ == nullptr) report("store-reset handler", status);
  }
  // Created in every boot, announced or not, because InstallLockMilestone uses it with no null
  // check once a platform exists.
  milestone_ = std::make_unique<LockMilestone>();
  if (description_.LockMilestoneBeforeEntry) {
    status = milestone_->Install();
    if (EFI_ERROR(status)) report("lock milestone", status);
  }
}

void Machine::EndBoot() {
  // With no boot running there is nothing to do, which lets Boot, PowerCycle and the destructor
  // call this at any time.
  if (platform_ == nullptr) return;
  // The driver's module-wide items point into the memory about to go.
  if (image_.ResetImage != nullptr) image_.ResetImage();
  // The list belongs to the platform and has to be copied before the reset below. Copies of flash
  // violations are dropped because flash_ still holds the originals, and Violations would
  // otherwise list them twice.
  for (const std::string& v : platform_->Violations()) {
    if (!IsFlashCopy(v)) pastViolations_.push_back(v);
  }
  milestone_.reset();
  resetHandler_.reset();
  policy_.reset();
  recorder_.reset();
  forwarding_.reset();
  // Only a plain pointer to a list installed on this platform, so it is cleared rather than freed
  // and must not outlive platform_.
  hobList_ = nullptr;
  mirror_.reset();
  instances_.clear();
  platform_.reset();
}

// ---- The live boot.

EFI_SYSTEM_TABLE* Machine::SystemTable() const { return platform_ ? platform_->SystemTable() : nullptr; }

EFI_RUNTIME_SERVICES* Machine::RuntimeServices() const { return platform_ ? platform_->RuntimeServices() : nullptr; }

EFI_HANDLE Machine::ImageHandle() const { return platform_ ? platform_->ImageHandle() : nullptr; }

EFI_STATUS Machine::ExitBootServices() {
  if (platform_ == nullptr) return EFI_NOT_READY;
  return platform_->ExitBootServices();
}

EFI_STATUS Machine::SetVirtualAddressMap() {
  if (platform_ == nullptr) return EFI_NOT_READY;
  return platform_->SetVirtualAddressMap();
}

EFI_STATUS Machine::InstallLockMilestone() {
  if (platform_ == nullptr) return EFI_NOT_READY;
  return milestone_->Install();
}

EFI_STATUS Machine::CallInvalidateStore() {
  if (platform_ == nullptr) return EFI_NOT_READY;
  VOID* interface = nullptr;
  // Straight from the database: the caller may be a runtime component that
  // located the protocol while boot services were still there.
  const EFI_STATUS status = platform_->Protocols().LocateProtocol(&STORE_INVALIDATE_PROTOCOL_GUID, nullptr, &interface);
  if (EFI_ERROR(status)) return status;
  auto* protocol = platform_->VirtualAddressOf(static_cast<STORE_INVALIDATE_PROTOCOL*>(interface));
  // Both the interface and its function pointer are tested before the call, so a half-filled
  // protocol ends as a violation and an error status instead of a jump through null.
  if (protocol == nullptr || protocol->InvalidateStore == nullptr) {
    platform_->RecordViolation("machine: STORE_INVALIDATE_PROTOCOL installed without an InvalidateStore function");
    return EFI_INVALID_PARAMETER;
  }
  return protocol->InvalidateStore();
}

// ---- Power.

void Machine::PowerCycle() { EndBoot(); }

void Machine::ArmPowerCut(UINT64 nth, UINT64 bytes) { flash_->ArmPowerCut(nth, bytes); }

void Machine::ArmPowerCut(const PowerCut& cut) { flash_->ArmPowerCut(cut); }

void Machine::DisarmPowerCut() { flash_->DisarmPowerCut(); }

void Machine::ArmDeviceError(const DeviceError& error) { flash_->ArmDeviceError(error); }

void Machine::DisarmDeviceError() { flash_->DisarmDeviceError(); }

bool Machine::PowerLost() const { return flash_->PowerLost(); }

// ---- Violations.

std::vector<std::string> Machine::Violations() const {
  // Ended boots come first, then the live one, then the flash. Flash entries get their prefix back
  // here, so they read the same as the copies that were filtered out.
  std::vector<std::string> all = pastViolations_;
  if (platform_ != nullptr) {
    for (const std::string& v : platform_->Violations()) {
      if (!IsFlashCopy(v)) all.push_back(v);
    }
  }
  for (const std::string& v : flash_->Violations()) all.push_back(kFlashViolationPrefix + v);
  return all;
}

void Machine::ClearViolations() {
  // All three sources that Violations reads must be emptied together, or old entries would show up
  // again in the next report.
  pastViolations_.clear();
  if (platform_ != nullptr) platform_->ClearViolations();
  flash_->ClearViolations();
}

std::string Machine::ViolationReport() const {
  std::string report;
  for (const std::string& v : Violations()) report += v + "\n";
  return report;
}

}  // namespace sim
