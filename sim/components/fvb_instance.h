// The firmware's FVB instances over the simulated flash, one per volume and
// per boot. Each installs on one handle an EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL
// and, optionally, an FVB_EXTENSION_PROTOCOL whose EraseCustomRange erases an
// exact byte range.
//
// The interfaces live in the platform's pool (runtime pool by default). The
// functions behind them are host functions that find their instance from
// This: each interface is the first member of a pool record that also holds a
// signature and a serial number naming a host-side instance, so nothing in the
// pool points at host memory and the records may move with the pool. The
// slots hold the functions' runtime entry points (sim/firmware/runtime_thunks.h), which
// move at the switch to virtual addressing: as on a machine, the driver that
// uses an instance at runtime converts the slots and its interface pointers.
//
// Write behaves like a real part: it never crosses a block. A write that
// passes the block's end programs up to it, reports the count in *NumBytes and
// returns EFI_BAD_BUFFER_SIZE.
#pragma once

#include <memory>
#include <vector>

#include "driver/platform/firmware.h"
#include "sim/flash/nor_flash.h"

namespace sim {

enum class FvbSlot {
  GetAttributes,
  SetAttributes,
  GetPhysicalAddress,
  GetBlockSize,
  Read,
  Write,
  EraseBlocks,
  EraseCustomRange,
};

// A failure made to happen at one slot: the nth call from now (1: the next)
// returns Status. A Write or erase first applies its first BytesApplied bytes
// (a Write then reports that count in *NumBytes). Persistent makes every later
// call fail the same way too. EraseBlocks and EraseCustomRange share one
// fault, armed with FvbSlot::EraseBlocks or FvbSlot::EraseCustomRange alike.
struct FvbFault {
  UINT64 Nth = 1;
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  UINT64 BytesApplied = 0;
  bool Persistent = false;
};

struct FvbOptions {
  EFI_MEMORY_TYPE FvbPool = EfiRuntimeServicesData;
  bool InstallExtension = true;
  EFI_MEMORY_TYPE ExtensionPool = EfiRuntimeServicesData;
};

// One call that reached an interface of this instance, with its arguments as
// received and the outcome.
struct FvbCallRecord {
  FvbSlot Slot = FvbSlot::GetAttributes;
  EFI_LBA Lba = 0;                                   // Read, Write, GetBlockSize; EraseCustomRange's StartLba
  UINTN Offset = 0;                                  // Read, Write; EraseCustomRange's StartOffset
  UINTN NumBytesIn = 0;                              // Read, Write: *NumBytes on entry
  UINTN NumBytesOut = 0;                             // Read, Write: *NumBytes on return
  EFI_LBA LastLba = 0;                               // EraseCustomRange
  UINTN LastOffset = 0;                              // EraseCustomRange
  std::vector<std::pair<EFI_LBA, UINTN>> EraseList;  // EraseBlocks' pairs
  EFI_STATUS Status = EFI_SUCCESS;
};

class FvbInstance {
 public:
  // Allocates the interfaces, installs them with the current Platform on a
  // new handle (the extension first, so a notification for the FVB protocol
  // already finds the extension on the handle) and returns the instance.
  // nullptr, with *status, when there is no Platform, the pool is exhausted,
  // or an installation fails.
  static std::unique_ptr<FvbInstance> Install(NorFlash& flash, size_t volume, const FvbOptions& options = {},
                                              EFI_STATUS* status = nullptr);
  // The pool records stay with the Platform; calls through them after this
  // are recorded as violations and fail.
  ~FvbInstance();
  FvbInstance(const FvbInstance&) = delete;
  FvbInstance& operator=(const FvbInstance&) = delete;

  EFI_HANDLE Handle() const { return handle_; }
  // The interfaces as installed (addresses before any switch to virtual
  // addressing).
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* Fvb() const { return fvb_; }
  FVB_EXTENSION_PROTOCOL* Extension() const { return extension_; }
  NorFlash& Flash() const { return flash_; }
  size_t Volume() const { return volume_; }
  const VolumeLayout& Layout() const { return flash_.Layout().Volumes[volume_]; }
  EFI_FVB_ATTRIBUTES_2 Attributes() const { return attributes_; }

  void InjectFault(FvbSlot slot, const FvbFault& fault);
  void ClearFaults();

  const std::vector<FvbCallRecord>& Calls() const { return calls_; }
  // The recorded calls of one slot, in order.
  std::vector<FvbCallRecord> Calls(FvbSlot slot) const;
  UINT64 CallCount(FvbSlot slot) const;
  void ClearCalls() { calls_.clear(); }

  // The host functions behind the interfaces.
  struct Thunks;

 private:
  FvbInstance(NorFlash& flash, size_t volume, UINT64 serial);
  // Whether the armed fault of `slot`'s group fires on this call.
  const FvbFault* FaultFires(FvbSlot slot);
  EFI_STATUS EraseRange(UINT64 volumeOffset, UINT64 length, UINT64 limit, UINT64* erased);

  NorFlash& flash_;
  size_t volume_;
  UINT64 serial_;
  EFI_HANDLE handle_ = nullptr;
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* fvb_ = nullptr;
  FVB_EXTENSION_PROTOCOL* extension_ = nullptr;
  EFI_FVB_ATTRIBUTES_2 attributes_;
  struct Armed {
    bool Active = false;
    UINT64 Countdown = 0;
    FvbFault Fault;
  };
  Armed writeFault_, eraseFault_, addressFault_;
  std::vector<FvbCallRecord> calls_;
};

// Announces the flash window to the current Platform as memory-mapped I/O
// memory space, so the driver can give it the runtime attribute.
void AnnounceFlashWindow(const NorFlash& flash);

// A boot's whole flash side: the window announced and one instance per
// volume, in volume order, all with `options`.
std::vector<std::unique_ptr<FvbInstance>> InstallFlashVolumes(NorFlash& flash, const FvbOptions& options = {});

}  // namespace sim
