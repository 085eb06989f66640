/*
 * Serves firmware volume block calls from a simulated NOR flash, logging each call it can tie to
 * an instance and applying injected faults. Install puts records in the platform's pool whose
 * slots lead to static host functions; these turn This back into a host object through signature,
 * serial and registry, check the arguments, work on the flash and leave through one common exit
 * that logs the outcome. Attributes, armed faults and the log belong to the host object, not to
 * the pool record, and end with it. A This that cannot be resolved is reported as a violation and
 * leaves no call record.
 */
#include "sim/components/fvb_instance.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "sim/base/violation_log.h"
#include "sim/firmware/platform.h"
#include "sim/firmware/runtime_thunks.h"
#include "sim/base/hex_number.h"

namespace sim {
namespace {

// On a little-endian machine the lowest byte, 0x5F, comes first, so a memory dump shows the text
// in reading order. The two values differ so that an extension interface passed to an FVB slot is
// refused, and the reverse.
constexpr UINT64 FVB_RECORD_SIGNATURE = 0x4256465F4D49535FULL;        // "_SIM_FVB"
constexpr UINT64 EXTENSION_RECORD_SIGNATURE = 0x5458455F4D49535FULL;  // "_SIM_EXT"
// EraseBlocks has no count; a list this long has lost its terminator.
constexpr int MAX_ERASE_PAIRS = 256;

// What the pool holds for each interface. The interface comes first, so This
// is the record's address.
struct FvbRecord {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL Protocol;
  UINT64 Signature;
  UINT64 Serial;
};
struct ExtensionRecord {
  FVB_EXTENSION_PROTOCOL Protocol;
  UINT64 Signature;
  UINT64 Serial;
};

// A function-local static is built on first use, so it is ready whichever file's initializers run
// first. The pointers are not owned: the constructor adds an entry and the destructor removes it.
std::map<UINT64, FvbInstance*>& Registry() {
  static std::map<UINT64, FvbInstance*> instances;
  return instances;
}
// Goes up with every instance built, even one whose installation then fails, so a record left in
// the pool by a destroyed instance does not resolve to a newer one.
UINT64 gNextSerial = 1;

// Reports to the current flash when there is one. The call in the else branch is the free function
// of the violation log, not the flash's member of the same name.
void Violation(std::string what) {
  if (NorFlash* flash = NorFlash::Current()) {
    flash->RecordViolation(std::move(what));
  } else {
    RecordViolation(std::move(what));
  }
}

// The instance an interface belongs to, or nullptr (with a violation) when
// This is not a live interface of the simulation.
template <typename Record>
FvbInstance* FromThis(const void* self, UINT64 signature, const char* slot) {
  if (self == nullptr) {
    Violation(std::string("FVB ") + slot + " called with a NULL This");
    return nullptr;
  }
  // The signature can be compared only after this copy, so a non-null This must point at readable
  // memory of a whole record's size.
  Record record;
  std::memcpy(&record, self, sizeof record);
  if (record.Signature != signature) {
    Violation(std::string("FVB ") + slot + " called with a This that is no simulated FVB interface");
    return nullptr;
  }
  // A record in the pool can outlive its instance with its signature intact; the missing registry
  // entry is what gives it away.
  auto it = Registry().find(record.Serial);
  if (it == Registry().end()) {
    Violation(std::string("FVB ") + slot + " called on an instance that no longer exists");
    return nullptr;
  }
  return it->second;
}

}  // namespace

// Nested in the class to reach the instance's private members, and static because the slots are
// plain function pointers. Each slot function resolves This first and returns
// EFI_INVALID_PARAMETER, unlogged, when that fails.
struct FvbInstance::Thunks {
  static FvbInstance* Of(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* This, const char* slot) {
    return FromThis<FvbRecord>(This, FVB_RECORD_SIGNATURE, slot);
  }

  static FvbCallRecord Start(FvbSlot slot) {
    FvbCallRecord record;
    record.Slot = slot;
    return record;
  }

  // Every return after This has been resolved goes through here. A new early return must do the
  // same, or the call will be absent from Calls and CallCount.
  static EFI_STATUS Finish(FvbInstance* self, FvbCallRecord record, EFI_STATUS status) {
    record.Status = status;
    self->calls_.push_back(std::move(record));
    return status;
  }

  static EFI_STATUS EFIAPI GetAttributes(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* This, EFI_FVB_ATTRIBUTES_2* Attributes) {
    FvbInstance* self = Of(This, "GetAttributes");
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    FvbCallRecord record = Start(FvbSlot::GetAttributes);
    if (Attributes == nullptr) return Finish(self, record, EFI_INVALID_PARAMETER);
    *Attributes = self->attributes_;
    return Finish(self, record, EFI_SUCCESS);
  }

  // Only the three status bits can change, each as its capabilities allow;
  // a locked volume changes nothing.
  static EFI_STATUS EFIAPI SetAttributes(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* This, EFI_FVB_ATTRIBUTES_2* Attributes) {
    FvbInstance* self = Of(This, "SetAttributes");
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    FvbCallRecord record = Start(FvbSlot::SetAttributes);
    if (Attributes == nullptr) return Finish(self, record, EFI_INVALID_PARAMETER);
    const EFI_FVB_ATTRIBUTES_2 now = self->attributes_;
    const EFI_FVB_ATTRIBUTES_2 want = *Attributes;
    const EFI_FVB_ATTRIBUTES_2 changeable = EFI_FVB2_READ_STATUS | EFI_FVB2_WRITE_STATUS | EFI_FVB2_LOCK_STATUS;
    // The caller passes the whole attribute word, not just the bits to change: any difference
    // outside the three status bits, capabilities included, is refused. The usual way is to take
    // the word from GetAttributes, alter a status bit and pass it back.
    if (((now ^ want) & ~changeable) != 0) return Finish(self, record, EFI_INVALID_PARAMETER);
    // Tested before the capabilities, so a locked volume answers EFI_ACCESS_DENIED even for a
    // change they would forbid as well. Passing the current word back still succeeds.
    if ((now & EFI_FVB2_LOCK_STATUS) != 0 && want != now) return Finish(self, record, EFI_ACCESS_DENIED);
    // An unchanged bit needs no capability. A changed one needs setCap to go from 0 to 1 and
    // clearCap to go from 1 to 0, both looked up in the current attributes.
    auto allowed = [&](EFI_FVB_ATTRIBUTES_2 status, EFI_FVB_ATTRIBUTES_2 setCap, EFI_FVB_ATTRIBUTES_2 clearCap) {
      if ((now & status) == (want & status)) return true;
      return (want & status) != 0 ? (now & setCap) != 0 : (now & clearCap) != 0;
    };
    // All three bits pass before attributes_ is written, so a refused request changes nothing. The
    // lock has no clearing capability: the 0 makes clearing it impossible here too.
    if (!allowed(EFI_FVB2_READ_STATUS, EFI_FVB2_READ_ENABLED_CAP, EFI_FVB2_READ_DISABLED_CAP) ||
        !allowed(EFI_FVB2_WRITE_STATUS, EFI_FVB2_WRITE_ENABLED_CAP, EFI_FVB2_WRITE_DISABLED_CAP) ||
        !allowed(EFI_FVB2_LOCK_STATUS, EFI_FVB2_LOCK_CAP, 0)) {
      return Finish(self, record, EFI_INVALID_PARAMETER);
    }
    self->attributes_ = want;
    return Finish(self, record, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI GetPhysicalAddress(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* This, EFI_PHYSICAL_ADDRESS* Address) {
    FvbInstance* self = Of(This, "GetPhysicalAddress");
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    FvbCallRecord record = Start(FvbSlot::GetPhysicalAddress);
    // Asked before the argument check, so a call with a NULL Address also uses up one step of the
    // countdown.
    if (const FvbFault* fault = self->FaultFires(FvbSlot::GetPhysicalAddress)) {
      return Finish(self, record, fault->Status);
    }
    if (Address == nullptr) return Finish(self, record, EFI_INVALID_PARAMETER);
    // Where the volume can be read now, which follows the window when it is
    // mapped at a virtual address.
    *Address = self->flash_.WindowAddress() + self->Layout().Offset;
    return Finish(self, record, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI GetBlockSize(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* This, EFI_LBA Lba, UINTN* BlockSize,
                                        UINTN* NumberOfBlocks) {
    FvbInstance* self = Of(This, "GetBlockSize");
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    FvbCallRecord record = Start(FvbSlot::GetBlockSize);
    record.Lba = Lba;
    if (BlockSize == nullptr || NumberOfBlocks == nullptr) return Finish(self, record, EFI_INVALID_PARAMETER);
    // rest is the block's index within the run being looked at. With runs of 8 and 4 blocks, Lba
    // 10 leaves rest = 2 after the first run, and the second reports 4 - 2 = 2 blocks, counting
    // Lba itself. An Lba past the last run falls out of the loop and is invalid.
    EFI_LBA rest = Lba;
    for (const BlockRun& run : self->Layout().BlockMap) {
      if (rest < run.NumBlocks) {
        *BlockSize = run.Length;
        *NumberOfBlocks = run.NumBlocks - rest;
        return Finish(self, record, EFI_SUCCESS);
      }
      rest -= run.NumBlocks;
    }
    return Finish(self, record, EFI_INVALID_PARAMETER);
  }

  static EFI_STATUS EFIAPI Read(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* This, EFI_LBA Lba, UINTN Offset, UINTN* NumBytes,
                                UINT8* Buffer) {
    FvbInstance* self = Of(This, "Read");
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    FvbCallRecord record = Start(FvbSlot::Read);
    record.Lba = Lba;
    record.Offset = Offset;
    if (NumBytes == nullptr || Buffer == nullptr) return Finish(self, record, EFI_INVALID_PARAMETER);
    record.NumBytesIn = *NumBytes;
    UINT64 blockStart = 0, blockLength = 0;
    // An Offset equal to the block's length is already invalid, even for a read of zero bytes.
    // This also keeps the subtraction below from wrapping.
    if (!self->Layout().LocateBlock(Lba, &blockStart, &blockLength) || Offset >= blockLength) {
      return Finish(self, record, EFI_INVALID_PARAMETER);
    }
    if ((self->attributes_ & EFI_FVB2_READ_STATUS) == 0) return Finish(self, record, EFI_ACCESS_DENIED);
    // Clips the read at the block's end. In a block of 0x1000 bytes, Offset 0xFF0 with *NumBytes
    // 0x20 gives count 0x10; the caller gets those bytes, *NumBytes = 0x10 and
    // EFI_BAD_BUFFER_SIZE.
    const UINT64 count = std::min<UINT64>(*NumBytes, blockLength - Offset);
    const std::vector<UINT8> bytes =
        self->flash_.Read(self->flash_.VolumeBase(self->volume_) + blockStart + Offset, count);
    std::memcpy(Buffer, bytes.data(), count);
    // Has to be worked out before *NumBytes is overwritten with the clipped count.
    const bool crossed = *NumBytes > count;
    *NumBytes = count;
    record.NumBytesOut = count;
    return Finish(self, record, crossed ? EFI_BAD_BUFFER_SIZE : EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI Write(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* This, EFI_LBA Lba, UINTN Offset, UINTN* NumBytes,
                                 UINT8* Buffer) {
    FvbInstance* self = Of(This, "Write");
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    FvbCallRecord record = Start(FvbSlot::Write);
    record.Lba = Lba;
    record.Offset = Offset;
    // Both fields start from the caller's value because the early returns below leave *NumBytes as
    // it was.
    if (NumBytes != nullptr) record.NumBytesIn = record.NumBytesOut = *NumBytes;
    // Asked exactly once per call, since asking moves the countdown, and before validation, so
    // invalid calls count towards Nth too.
    const FvbFault* fault = self->FaultFires(FvbSlot::Write);
    UINT64 blockStart = 0, blockLength = 0;
    // The order matters: *NumBytes is read only once the pointer is known to be non-null, and
    // LocateBlock fills blockLength before Offset is compared with it. A NULL Buffer is accepted
    // for zero bytes.
    const bool valid = NumBytes != nullptr && (Buffer != nullptr || *NumBytes == 0) &&
                       self->Layout().LocateBlock(Lba, &blockStart, &blockLength) && Offset < blockLength;
    if (!valid) return Finish(self, record, fault != nullptr ? fault->Status : EFI_INVALID_PARAMETER);
    // A firing fault passes over the write-status check, so its partial effect and status appear
    // even on a volume with writing disabled.
    if ((self->attributes_ & EFI_FVB2_WRITE_STATUS) == 0 && fault == nullptr) {
      return Finish(self, record, EFI_ACCESS_DENIED);
    }
    // The part programs within one block only.
    UINT64 count = std::min<UINT64>(*NumBytes, blockLength - Offset);
    const bool crossed = *NumBytes > count;
    // BytesApplied is an upper limit: 100 with a 64-byte request programs all 64 bytes, and the
    // default 0 programs none, yet the fault's status is returned either way.
    if (fault != nullptr) count = std::min<UINT64>(count, fault->BytesApplied);
    UINT64 applied = 0;
    const EFI_STATUS programmed =
        self->flash_.Program(self->flash_.VolumeBase(self->volume_) + blockStart + Offset, Buffer, count, &applied);
    *NumBytes = applied;
    record.NumBytesOut = applied;
    // An error from the flash itself takes precedence over the injected status. *NumBytes already
    // holds the bytes really programmed in both cases.
    if (EFI_ERROR(programmed)) return Finish(self, record, programmed);
    if (fault != nullptr) return Finish(self, record, fault->Status);
    return Finish(self, record, crossed ? EFI_BAD_BUFFER_SIZE : EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI EraseBlocks(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* This, ...) {
    FvbInstance* self = Of(This, "EraseBlocks");
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    FvbCallRecord record = Start(FvbSlot::EraseBlocks);
    // The function takes its arguments by the Microsoft convention, so they must be walked with
    // the matching ms_va builtins; an ordinary va_list follows the host's own convention, which
    // may differ.
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, This);
    bool terminated = false;
    // The terminator stands alone, without a count: (3, 2), (10, 1), terminator is read as three
    // LBAs and two counts. It also takes one turn of the loop, so the longest accepted list has
    // 255 pairs.
    for (int i = 0; i < MAX_ERASE_PAIRS; ++i) {
      const EFI_LBA start = __builtin_va_arg(args, EFI_LBA);
      if (start == EFI_LBA_LIST_TERMINATOR) {
        terminated = true;
        break;
      }
      const UINTN count = __builtin_va_arg(args, UINTN);
      record.EraseList.emplace_back(start, count);
    }
    __builtin_ms_va_end(args);
    // Asked after the list has been read, so the log holds the pairs of a failing call too. An
    // unterminated list uses up a countdown step but returns EFI_INVALID_PARAMETER whatever the
    // fault's status.
    const FvbFault* fault = self->FaultFires(FvbSlot::EraseBlocks);
    if (!terminated) {
      Violation("FVB EraseBlocks list has no EFI_LBA_LIST_TERMINATOR within " + std::to_string(MAX_ERASE_PAIRS) +
                " pairs");
      return Finish(self, record, EFI_INVALID_PARAMETER);
    }
    // Every range is checked before anything is erased.
    const VolumeLayout& layout = self->Layout();
    const UINT64 blocks = layout.BlockCount();
    for (const auto& [start, count] : record.EraseList) {
      // Written as a subtraction so that a huge count cannot overflow; testing start first keeps
      // blocks - start from wrapping. With 16 blocks, (14, 2) passes and (14, 3) fails because 3 >
      // 2. An empty list passes and erases nothing.
      if (count == 0 || start >= blocks || count > blocks - start) {
        return Finish(self, record, fault != nullptr ? fault->Status : EFI_INVALID_PARAMETER);
      }
    }
    if ((self->attributes_ & EFI_FVB2_WRITE_STATUS) == 0 && fault == nullptr) {
      return Finish(self, record, EFI_ACCESS_DENIED);
    }
    // One byte budget is shared by all pairs; ~0 means no limit. With 0x1000-byte blocks and
    // BytesApplied 0x1800, the first block is erased whole, the second gets 0x800 bytes, and later
    // ones find a budget of 0 and stay untouched.
    UINT64 budget = fault != nullptr ? fault->BytesApplied : ~0ULL;
    for (const auto& [start, count] : record.EraseList) {
      // start + count cannot wrap, because the check above bounded it by the block count.
      for (EFI_LBA lba = start; lba < start + count; ++lba) {
        UINT64 blockStart = 0, blockLength = 0;
        layout.LocateBlock(lba, &blockStart, &blockLength);
        UINT64 erased = 0;
        const EFI_STATUS status = self->EraseRange(blockStart, blockLength, budget, &erased);
        budget -= erased;
        // Stops at the first flash error; blocks erased before it stay erased.
        if (EFI_ERROR(status)) return Finish(self, record, status);
      }
    }
    return Finish(self, record, fault != nullptr ? fault->Status : EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI EraseCustomRange(FVB_EXTENSION_PROTOCOL* This, EFI_LBA StartLba, UINTN StartOffset,
                                            EFI_LBA LastLba, UINTN LastOffset) {
    FvbInstance* self = FromThis<ExtensionRecord>(This, EXTENSION_RECORD_SIGNATURE, "EraseCustomRange");
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    FvbCallRecord record = Start(FvbSlot::EraseCustomRange);
    record.Lba = StartLba;
    record.Offset = StartOffset;
    record.LastLba = LastLba;
    record.LastOffset = LastOffset;
    const FvbFault* fault = self->FaultFires(FvbSlot::EraseCustomRange);
    const VolumeLayout& layout = self->Layout();
    UINT64 firstStart = 0, firstLength = 0, lastStart = 0, lastLength = 0;
    // Both ends are inclusive, so equal positions mean one byte. Comparing byte positions also
    // rejects a StartLba after LastLba, which means the loop below has at least one block to
    // visit.
    const bool valid = layout.LocateBlock(StartLba, &firstStart, &firstLength) &&
                       layout.LocateBlock(LastLba, &lastStart, &lastLength) && StartOffset < firstLength &&
                       LastOffset < lastLength && firstStart + StartOffset <= lastStart + LastOffset;
    if (!valid) return Finish(self, record, fault != nullptr ? fault->Status : EFI_INVALID_PARAMETER);
    if ((self->attributes_ & EFI_FVB2_WRITE_STATUS) == 0 && fault == nullptr) {
      return Finish(self, record, EFI_ACCESS_DENIED);
    }
    // The part erases sector by sector: each block's share of the range is
    // one operation, and the bytes of those blocks outside the range keep
    // their contents.
    UINT64 budget = fault != nullptr ? fault->BytesApplied : ~0ULL;
    for (EFI_LBA lba = StartLba; lba <= LastLba; ++lba) {
      UINT64 blockStart = 0, blockLength = 0;
      layout.LocateBlock(lba, &blockStart, &blockLength);
      // With 0x1000-byte blocks, a range from block 2 offset 0xF00 to block 4 offset 0xFF erases
      // 0x100, 0x1000 and 0x100 bytes. When both ends lie in one block, both limits apply at once:
      // offsets 0x10 to 0x1F give 0x10 bytes.
      const UINT64 from = lba == StartLba ? StartOffset : 0;
      const UINT64 to = lba == LastLba ? LastOffset + 1 : blockLength;
      UINT64 erased = 0;
      const EFI_STATUS status = self->EraseRange(blockStart + from, to - from, budget, &erased);
      budget -= erased;
      if (EFI_ERROR(status)) return Finish(self, record, status);
    }
    return Finish(self, record, fault != nullptr ? fault->Status : EFI_SUCCESS);
  }
};

// The volume index must already be checked, as it is used here directly. The layout's attributes
// are only the starting state: SetAttributes changes this instance's copy, and a new instance
// starts from the layout again.
FvbInstance::FvbInstance(NorFlash& flash, size_t volume, UINT64 serial)
    : flash_(flash), volume_(volume), serial_(serial), attributes_(flash.Layout().Volumes[volume].Attributes) {
  Registry()[serial_] = this;
}

FvbInstance::~FvbInstance() { Registry().erase(serial_); }

std::unique_ptr<FvbInstance> FvbInstance::Install(NorFlash& flash, size_t volume, const FvbOptions& options,
                                                  EFI_STATUS* status) {
  EFI_STATUS ignored;
  if (status == nullptr) status = &ignored;
  Platform* platform = Platform::Current();
  if (platform == nullptr || volume >= flash.Layout().Volumes.size()) {
    *status = platform == nullptr ? EFI_NOT_READY : EFI_INVALID_PARAMETER;
    return nullptr;
  }
  // From here on an early return destroys self, which removes its serial from the registry, so
  // records already in the pool stop resolving.
  std::unique_ptr<FvbInstance> self(new FvbInstance(flash, volume, gNextSerial++));

  auto* fvb = static_cast<FvbRecord*>(platform->AllocatePool(options.FvbPool, sizeof(FvbRecord)));
  if (fvb == nullptr) {
    *status = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }
  // Filled as a zero-initialised local and copied whole, so no field keeps what the fresh pool
  // memory happened to hold.
  FvbRecord fvbRecord{};
  fvbRecord.Protocol.GetAttributes = RuntimeEntry(&Thunks::GetAttributes);
  fvbRecord.Protocol.SetAttributes = RuntimeEntry(&Thunks::SetAttributes);
  fvbRecord.Protocol.GetPhysicalAddress = RuntimeEntry(&Thunks::GetPhysicalAddress);
  fvbRecord.Protocol.GetBlockSize = RuntimeEntry(&Thunks::GetBlockSize);
  fvbRecord.Protocol.Read = RuntimeEntry(&Thunks::Read);
  fvbRecord.Protocol.Write = RuntimeEntry(&Thunks::Write);
  fvbRecord.Protocol.EraseBlocks = RuntimeEntry(&Thunks::EraseBlocks);
  fvbRecord.Protocol.ParentHandle = nullptr;
  fvbRecord.Signature = FVB_RECORD_SIGNATURE;
  fvbRecord.Serial = self->serial_;
  std::memcpy(fvb, &fvbRecord, sizeof fvbRecord);
  self->fvb_ = &fvb->Protocol;

  if (options.InstallExtension) {
    auto* extension =
        static_cast<ExtensionRecord*>(platform->AllocatePool(options.ExtensionPool, sizeof(ExtensionRecord)));
    if (extension == nullptr) {
      *status = EFI_OUT_OF_RESOURCES;
      return nullptr;
    }
    ExtensionRecord extensionRecord{};
    extensionRecord.Protocol.EraseCustomRange = RuntimeEntry(&Thunks::EraseCustomRange);
    extensionRecord.Signature = EXTENSION_RECORD_SIGNATURE;
    extensionRecord.Serial = self->serial_;
    std::memcpy(extension, &extensionRecord, sizeof extensionRecord);
    // handle_ is still null here, so this installation creates the handle and the FVB interface
    // below joins it. Without the extension, the FVB installation creates it.
    self->extension_ = &extension->Protocol;
    *status = platform->InstallProtocol(&self->handle_, FVB_EXTENSION_PROTOCOL_GUID, self->extension_);
    if (EFI_ERROR(*status)) return nullptr;
  }
  *status = platform->InstallProtocol(&self->handle_, EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, self->fvb_);
  if (EFI_ERROR(*status)) return nullptr;
  return self;
}

// Arming a group again replaces its earlier fault and restarts the countdown.
void FvbInstance::InjectFault(FvbSlot slot, const FvbFault& fault) {
  Armed* armed = slot == FvbSlot::Write                                                ? &writeFault_
                 : slot == FvbSlot::GetPhysicalAddress                                 ? &addressFault_
                 : (slot == FvbSlot::EraseBlocks || slot == FvbSlot::EraseCustomRange) ? &eraseFault_
                                                                                       : nullptr;
  if (armed == nullptr) {
    Violation("FVB fault injection is offered for Write, the erases and GetPhysicalAddress only");
    return;
  }
  armed->Active = true;
  // Nth 3 lets two calls through and fires on the third; 0 is taken as 1.
  armed->Countdown = fault.Nth == 0 ? 1 : fault.Nth;
  armed->Fault = fault;
}

void FvbInstance::ClearFaults() { writeFault_ = eraseFault_ = addressFault_ = Armed{}; }

// Not a plain query: each call moves the countdown or uses up the fault. Slots outside the Write
// and address groups fall to the erase fault, so only slots that InjectFault accepts may ask. The
// returned pointer refers to the armed entry itself and keeps its contents after a one-time fault
// is switched off.
const FvbFault* FvbInstance::FaultFires(FvbSlot slot) {
  Armed& armed = slot == FvbSlot::Write                ? writeFault_
                 : slot == FvbSlot::GetPhysicalAddress ? addressFault_
                                                       : eraseFault_;
  if (!armed.Active) return nullptr;
  // The countdown rests at 1 once reached, which is why a persistent fault fires on every later
  // call.
  if (armed.Countdown > 1) {
    --armed.Countdown;
    return nullptr;
  }
  if (!armed.Fault.Persistent) armed.Active = false;
  return &armed.Fault;
}

// volumeOffset is relative to the volume's base. A limit of 0 succeeds without calling the flash,
// which lets the callers' loops run on to the end once a fault's budget is spent.
EFI_STATUS FvbInstance::EraseRange(UINT64 volumeOffset, UINT64 length, UINT64 limit, UINT64* erased) {
  *erased = 0;
  const UINT64 count = std::min(length, limit);
  if (count == 0) return EFI_SUCCESS;
  return flash_.Erase(flash_.VolumeBase(volume_) + volumeOffset, count, erased);
}

// Returns copies, which stay usable after ClearCalls, unlike the reference the other overload
// gives.
std::vector<FvbCallRecord> FvbInstance::Calls(FvbSlot slot) const {
  std::vector<FvbCallRecord> out;
  for (const FvbCallRecord& call : calls_) {
    if (call.Slot == slot) out.push_back(call);
  }
  return out;
}

UINT64 FvbInstance::CallCount(FvbSlot slot) const {
  UINT64 n = 0;
  for (const FvbCallRecord& call : calls_) n += call.Slot == slot;
  return n;
}

void AnnounceFlashWindow(const NorFlash& flash) {
  if (Platform* platform = Platform::Current()) {
    platform->AddMemorySpace(flash.PhysicalBase(), flash.Size(), EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC);
  }
}

std::vector<std::unique_ptr<FvbInstance>> InstallFlashVolumes(NorFlash& flash, const FvbOptions& options) {
  // Done first, so the platform knows the window before any protocol installation can notify a
  // driver.
  AnnounceFlashWindow(flash);
  std::vector<std::unique_ptr<FvbInstance>> instances;
  for (size_t i = 0; i < flash.Layout().Volumes.size(); ++i) {
    EFI_STATUS status = EFI_SUCCESS;
    std::unique_ptr<FvbInstance> instance = FvbInstance::Install(flash, i, options, &status);
    // A volume that fails is reported and skipped, so the result may be shorter than the volume
    // list and an index into it need not be the volume's number; Volume() tells which one it is.
    if (instance == nullptr) {
      Violation("cannot install the FVB instance of volume " + std::to_string(i) + ": status " + HexNumber(status));
      continue;
    }
    instances.push_back(std::move(instance));
  }
  return instances;
}

}  // namespace sim
