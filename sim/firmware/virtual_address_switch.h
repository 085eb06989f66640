// The switch to virtual addressing: the runtime services SetVirtualAddressMap
// and ConvertPointer of the simulated platform.
//
// SetVirtualAddressMap is accepted once, after ExitBootServices, with a map
// that gives every runtime descriptor of the current memory map a
// VirtualStart. It then
//   1. signals the EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE events; only inside
//      their notifications does ConvertPointer work, and there the old
//      addresses still work and the new ones do not yet;
//   2. maps all runtime memory at its new addresses: the runtime pool and
//      page regions (which hold the firmware's tables and the runtime entry
//      points of sim/firmware/runtime_thunks.h) and the runtime ranges of the flash
//      window (still read-only), all at one distance from their physical
//      addresses; every other page of the window is inaccessible at its new
//      address, as an operating system maps only the runtime ranges;
//   3. leaves the old addresses reserved and inaccessible, so a pointer
//      nobody converted faults;
// and converts the platform's own pointers (the runtime services table's
// slots that lie in runtime memory, the system table's pointers), as
// firmware does. Pages are never copied: a region is its memory file mapped
// at a new address.
//
// The new addresses must lie in address space that is free on the host or
// that this platform reserved for the purpose (ReserveRange); the map built
// by ProposeMap uses fresh reservations, far from anything mapped at boot and
// outside the address sanitizer's shadow.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "sim/base/violation_log.h"
#include "sim/flash/nor_flash.h"

namespace sim {

class Platform;

class VirtualAddressSwitch {
 public:
  VirtualAddressSwitch(Platform& platform, ViolationLog& violations) : platform_(platform), violations_(violations) {}
  // Releases the reservations nobody took over. The moved memory itself is
  // released by its owners (the memory manager, the flash device).
  ~VirtualAddressSwitch();
  VirtualAddressSwitch(const VirtualAddressSwitch&) = delete;
  VirtualAddressSwitch& operator=(const VirtualAddressSwitch&) = delete;

  // The runtime service. EFI_UNSUPPORTED (and a violation) before
  // ExitBootServices or once the map is set; EFI_INVALID_PARAMETER (and a
  // violation) for a NULL map, a descriptor size below the structure's or
  // not a multiple of 8, a map size that is no whole number of descriptors,
  // a version other than EFI_MEMORY_DESCRIPTOR_VERSION, a runtime
  // descriptor given twice, a VirtualStart that is not page aligned, new
  // ranges that overlap, or new addresses the host cannot provide;
  // EFI_NOT_FOUND (and a violation) for a runtime descriptor that is not in
  // the current memory map; EFI_NO_MAPPING (and a violation) when a runtime
  // range of the current map has no descriptor. A refused call changes
  // nothing and signals nothing.
  EFI_STATUS SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size, UINT32 descriptor_version,
                                  const EFI_MEMORY_DESCRIPTOR* map);
  // The runtime service, with the one rule the driver relies on whatever
  // the disposition: an *Address inside a runtime descriptor of the map is
  // rewritten to its new address (EFI_SUCCESS); any other is left alone
  // (EFI_NOT_FOUND). A NULL *Address is EFI_INVALID_PARAMETER unless the
  // disposition has EFI_OPTIONAL_PTR (then EFI_SUCCESS). A NULL Address is
  // EFI_INVALID_PARAMETER and a violation; so is, as EFI_UNSUPPORTED, any
  // call outside a virtual-address-change notification.
  EFI_STATUS ConvertPointer(UINTN disposition, VOID** address);

  // The current memory map, with every runtime descriptor given a fresh
  // VirtualStart in a range reserved for it: each runtime region its own
  // range, the runtime ranges of the flash window one range as large as the
  // window, at their distances from the window's base.
  std::vector<EFI_MEMORY_DESCRIPTOR> ProposeMap();
  // A fresh inaccessible range of `bytes` (rounded up to pages), reserved
  // for new addresses, with an unreserved guard page on each side. 0 when
  // the host has no room.
  UINT64 ReserveRange(UINT64 bytes);

  bool Switched() const { return switched_; }
  bool InNotify() const { return in_notify_; }
  // Where `address` lies after the switch: inside a runtime range of the
  // accepted map, its new address; anything else (and everything before a
  // map was accepted) unchanged.
  UINT64 VirtualAddressOf(UINT64 address) const;
  // Run once everything has moved, before SetVirtualAddressMap returns: for
  // parts of the simulation (an image loader, say) that must fix up memory
  // of their own at the new addresses.
  void AddListener(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

  // The platform is going away (a reboot): the flash window, if this boot
  // moved it, goes back to its physical address for the next boot.
  void RestoreFlashWindow();

 private:
  struct Translation {
    UINT64 physical;
    UINT64 length;
    UINT64 virtual_start;
  };
  struct Reservation {
    UINT64 base;
    UINT64 length;
  };
  // One mapping to make: a region of the memory manager or the flash window.
  struct Move {
    bool flash = false;
    EFI_MEMORY_TYPE type = EfiReservedMemoryType;
    UINT64 from = 0;
    UINT64 to = 0;
    UINT64 length = 0;
    // For the flash window: the ranges readable at the new address.
    std::vector<NorFlash::WindowRange> flash_ranges = {};
  };

  EFI_STATUS Refuse(EFI_STATUS status, const std::string& why);
  // The three steps of SetVirtualAddressMap. The first two refuse (a status
  // and a violation) with nothing changed but reservations of new addresses;
  // only the third changes anything.
  //   ValidateMap: the call and the map itself; fills `accepted` with the
  //     runtime ranges and their new addresses.
  //   PlanMoves: what those mean for the memory the platform backs (its
  //     runtime regions, the flash window as one piece), with the new
  //     addresses claimed.
  //   ApplyMap: the notifications, the moves, the platform's own pointers.
  EFI_STATUS ValidateMap(UINTN map_size, UINTN descriptor_size, UINT32 descriptor_version,
                         const EFI_MEMORY_DESCRIPTOR* map, std::vector<Translation>* accepted);
  EFI_STATUS PlanMoves(const std::vector<Translation>& accepted, std::vector<Move>* moves);
  void ApplyMap(std::vector<Translation> accepted, const std::vector<Move>& moves);
  // Takes [base, base + length) for a move: inside a reservation of ours, or
  // free host address space reserved now. False when neither.
  bool Claim(UINT64 base, UINT64 length);
  void Unclaim(UINT64 base, UINT64 length);
  void ConvertOwnTables();
  std::optional<UINT64> Translate(UINT64 address) const;

  Platform& platform_;
  ViolationLog& violations_;
  bool switched_ = false;
  bool in_notify_ = false;
  std::vector<Translation> translations_;
  std::vector<Reservation> reservations_;
  std::vector<std::function<void()>> listeners_;
  NorFlash* moved_flash_ = nullptr;
};

}  // namespace sim
