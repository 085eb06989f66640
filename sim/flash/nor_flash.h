// The simulated NOR flash part. It outlives the simulated boots: a run is a
// sequence of boots over one NorFlash, exactly as a machine reboots over one
// flash chip.
//
// The bytes live in a memory file mapped READ-ONLY at the window's address,
// so code that reads flash in place works and a stray store into the window
// faults. Only the device itself changes bytes, through a private writable
// alias, and it behaves like a strict part:
//   - a program can only clear bits (the result is old AND new); a program
//     that would set a bit is recorded as a violation, and the AND is applied;
//   - an erase sets bytes to 0xFF;
//   - a program or erase outside the owned ranges (or, with none declared, on
//     a volume header) is recorded as a violation;
//   - a power cut can be armed at any operation: that operation applies only
//     part of itself, the way the chosen fault model says (CutModel), and
//     from then on the device changes nothing and answers EFI_DEVICE_ERROR
//     until it is powered up again;
//   - a device error can be armed at any operation: that operation applies
//     nothing, a prefix or all of itself and answers EFI_DEVICE_ERROR, with
//     the power still on; a permanent error keeps failing every later
//     operation on the blocks it touched (a worn block).
// Violations stay on the device (they survive a boot) and also go to the live
// boot's violation log (sim/base/violation_log.h), if a boot is live, so the
// test that caused them fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "sim/flash/flash_layout.h"

namespace sim {

enum class FlashOperationKind { Program, Erase };

// One program or erase that reached the device, in the order they happened.
struct FlashOperation {
  FlashOperationKind Kind;
  EFI_PHYSICAL_ADDRESS Address;  // first byte asked for
  UINT64 Length;                 // bytes asked for
  UINT64 Applied;                // bytes that changed state: Length, or fewer when the power failed
  bool PowerFailed;              // the power cut struck during this operation
  std::vector<UINT8> Data;       // the bytes asked to be programmed; for an erase the power failed
                                 // in, the bytes its range held before

  bool DeviceFailed = false;  // it answered EFI_DEVICE_ERROR with the power on
};

// How the operation the power fails in leaves the flash. Bytes and Seed are
// those of the armed cut (ArmPowerCut); L is the operation's length.
enum class CutModel {
  // The first min(Bytes, L) bytes land, nothing else.
  Prefix,
  // min(Bytes, L) of the operation's bytes land, anywhere in it: which ones
  // the seed chooses (a controller that programs words or pages in any order).
  OutOfOrder,
  // The bytes before byte Bytes land; of the bits byte Bytes itself changes
  // only some do (the seed chooses: one bit, all but one, or a mix); nothing
  // behind it. A byte that changes a single bit keeps its old value.
  PartialBits,
  // An interrupted erase leaves each byte of its range erased, unchanged or
  // 0x00 (parts program a block to zeros before they erase it), from the
  // seed; an interrupted program is torn as Prefix.
  EraseGarbage,
  // An interrupted erase leaves its whole range 0x00; a program as Prefix.
  EraseZero,
};
inline constexpr CutModel kAllCutModels[] = {CutModel::Prefix, CutModel::OutOfOrder, CutModel::PartialBits,
                                             CutModel::EraseGarbage, CutModel::EraseZero};
// "prefix", "out-of-order", "partial-bits", "erase-garbage", "erase-zero".
const char* CutModelName(CutModel model);
// The model of that name; false for any other text.
bool ParseCutModel(const std::string& text, CutModel* model);

struct PowerCut {
  UINT64 Nth = 0;    // the power fails in the nth flash operation from arming (1: the next)
  UINT64 Bytes = 0;  // see CutModel
  CutModel Model = CutModel::Prefix;
  UINT64 Seed = 0;
};

// What an operation that fails with EFI_DEVICE_ERROR did first.
enum class ErrorEffect { Nothing, Prefix, Whole };
const char* ErrorEffectName(ErrorEffect effect);  // "nothing", "prefix", "whole"
bool ParseErrorEffect(const std::string& text, ErrorEffect* effect);

struct DeviceError {
  UINT64 Nth = 0;  // the nth flash operation from arming fails (1: the next)
  ErrorEffect Effect = ErrorEffect::Nothing;
  UINT64 Bytes = 0;        // for Prefix: how many of its first bytes land
  bool Permanent = false;  // every later operation touching its blocks fails the same way
};

struct FlashCounters {
  UINT64 Operations = 0;  // programs and erases that reached the device
  UINT64 Programs = 0;
  UINT64 Erases = 0;
  UINT64 BytesProgrammed = 0;
  UINT64 BytesErased = 0;
};

class NorFlash {
 public:
  // A blank part: every byte 0xFF except the volume headers the layout
  // describes. Returns nullptr, with the reason in *error (or on stderr when
  // error is nullptr), when the layout is unusable, another device is
  // mapped, or the window's address range is already taken.
  static std::unique_ptr<NorFlash> Create(const FlashLayout& layout = {}, std::string* error = nullptr);
  // A part holding `image`, the raw bytes of the whole window as a flash
  // programmer dumps them; the image must be exactly as long as the window.
  static std::unique_ptr<NorFlash> FromImage(const FlashLayout& layout, const std::vector<UINT8>& image,
                                             std::string* error = nullptr);
  static std::unique_ptr<NorFlash> LoadImage(const FlashLayout& layout, const std::string& path,
                                             std::string* error = nullptr);
  // The mapped device, or nullptr.
  static NorFlash* Current();

  ~NorFlash();  // unmaps the window
  NorFlash(const NorFlash&) = delete;
  NorFlash& operator=(const NorFlash&) = delete;

  const FlashLayout& Layout() const { return layout_; }
  // The window's physical address (where the part sits on the bus) and size.
  EFI_PHYSICAL_ADDRESS PhysicalBase() const { return layout_.WindowBase; }
  UINT64 Size() const { return layout_.WindowSize; }
  // Where the window can be read now: the physical base until it is mapped
  // elsewhere (the switch to virtual addressing).
  UINT64 WindowAddress() const { return windowAddress_; }
  const UINT8* Window() const { return reinterpret_cast<const UINT8*>(windowAddress_); }
  // Maps the read-only window at `address` and makes the old address
  // inaccessible. False (and the old mapping kept) when the range is taken
  // (a range this device keeps reserved, see MoveWindow, counts as free).
  bool MapWindowAt(UINT64 address, std::string* error = nullptr);
  // The switch to virtual addressing: maps the read-only window at
  // `address`, page aligned and an inaccessible reservation that the caller
  // hands over, and keeps the old range reserved and inaccessible (the
  // device releases it when it maps its window there again or goes away).
  // False, with the reason in *error, when the host refuses the mapping.
  bool MoveWindow(UINT64 address, std::string* error = nullptr);
  // The same, but only the given ranges of the window (offsets from its
  // base, page aligned) are readable at the new address; every other page of
  // the new window stays inaccessible, as an operating system maps only the
  // runtime ranges of the memory map.
  struct WindowRange {
    UINT64 Offset;
    UINT64 Length;
  };
  bool MoveWindow(UINT64 address, const std::vector<WindowRange>& readable, std::string* error = nullptr);
  // Physical address of a volume's first byte.
  EFI_PHYSICAL_ADDRESS VolumeBase(size_t volume) const;

  // The whole window, as a flash programmer would dump it.
  std::vector<UINT8> Image() const;
  bool SaveImage(const std::string& path, std::string* error = nullptr) const;

  // Raw access for tests: no checks, no counters, no log, power ignored.
  // Addresses are physical.
  UINT8* Raw() { return alias_; }
  std::vector<UINT8> Read(EFI_PHYSICAL_ADDRESS address, UINT64 length) const;
  void WriteRaw(EFI_PHYSICAL_ADDRESS address, const void* data, UINT64 length);
  void FillRaw(EFI_PHYSICAL_ADDRESS address, UINT64 length, UINT8 value);
  // Erases the whole part and writes the layout's volume headers again.
  void Reformat();

  // The part's operations. Addresses are physical; a range outside the
  // window returns EFI_INVALID_PARAMETER and is a violation. After a power
  // loss they change nothing and return EFI_DEVICE_ERROR; the operation the
  // power fails in applies its first bytes and returns EFI_DEVICE_ERROR.
  // *applied (optional) receives the number of bytes that changed state.
  EFI_STATUS Program(EFI_PHYSICAL_ADDRESS address, const UINT8* data, UINT64 length, UINT64* applied = nullptr);
  EFI_STATUS Erase(EFI_PHYSICAL_ADDRESS address, UINT64 length, UINT64* applied = nullptr);

  // The ranges the driver may change (MainStore, BackupArea). Any program
  // or erase touching a byte outside them is a violation. With none
  // declared, only the volume headers are protected.
  void AddOwnedRange(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  void ClearOwnedRanges();

  const FlashCounters& Counters() const { return counters_; }
  // Erases that touched block `lba` of `volume` (partial erases included).
  UINT64 BlockErases(size_t volume, EFI_LBA lba) const;
  void ResetCounters();
  const std::vector<FlashOperation>& Operations() const { return operations_; }
  void ClearOperations() { operations_.clear(); }

  // The power fails during the nth flash operation from now (1: the next
  // one), which applies only its first `bytes` bytes (or what `cut.Model`
  // says). The count runs across boots; arming again replaces an armed cut.
  void ArmPowerCut(UINT64 nth, UINT64 bytes = 0);
  void ArmPowerCut(const PowerCut& cut);
  void DisarmPowerCut();
  // The cut armed last (Nth as armed), also after it struck.
  const PowerCut& ArmedCut() const { return cut_; }

  // The nth flash operation from now fails with EFI_DEVICE_ERROR, the power
  // staying on. The count runs across boots; arming again replaces an armed
  // error and forgets worn blocks. A permanent error keeps failing every
  // later operation that touches a block the failed one touched.
  void ArmDeviceError(const DeviceError& error);
  void DisarmDeviceError();
  // Operations that answered EFI_DEVICE_ERROR because of the armed error.
  UINT64 DeviceErrors() const { return deviceErrors_; }
  bool PowerCutArmed() const { return cutCountdown_ != 0; }
  bool PowerLost() const { return powerLost_; }
  // Power returns: operations work again. An armed cut stays armed.
  void PowerUp() { powerLost_ = false; }

  const std::vector<std::string>& Violations() const { return violations_; }
  void ClearViolations() { violations_.clear(); }
  void RecordViolation(std::string what);

 private:
  NorFlash(const FlashLayout& layout, int fd, UINT8* alias);
  static std::unique_ptr<NorFlash> Build(const FlashLayout& layout, const std::vector<UINT8>* image,
                                         std::string* error);
  bool InWindow(EFI_PHYSICAL_ADDRESS address, UINT64 length) const;
  void CheckOwnership(const char* what, EFI_PHYSICAL_ADDRESS address, UINT64 length);
  // Counts the operation against an armed cut; returns how many bytes of
  // `length` may be applied (all of them unless the power fails now).
  // Counts the operation against an armed cut and an armed device error.
  // Returns what happens to it.
  enum class Fate { Apply, PowerFails, DeviceFails };
  Fate Admit(UINT64 offset, UINT64 length);
  // Applies the operation in flight when the power fails (or a device error
  // strikes) to `target`: `wanted` is what the whole operation would leave.
  // Returns the number of bytes that changed.
  UINT64 ApplyTorn(UINT8* target, const UINT8* wanted, UINT64 length, bool erase, Fate fate);
  bool TouchesWornBlock(UINT64 offset, UINT64 length) const;
  void WearBlocks(UINT64 offset, UINT64 length);
  void CountBlockErases(UINT64 offset, UINT64 length);
  void WriteHeaders();

  FlashLayout layout_;
  int fd_;
  UINT8* alias_;
  UINT64 mappedSize_;
  UINT64 windowAddress_;
  std::vector<UINT64> reserved_;  // old window addresses left inaccessible by MoveWindow
  struct Range {
    UINT64 Offset;
    UINT64 Length;
  };
  std::vector<Range> owned_;
  FlashCounters counters_;
  std::vector<std::vector<UINT64>> blockErases_;  // [volume][lba]
  std::vector<FlashOperation> operations_;
  UINT64 cutCountdown_ = 0;  // 0: none armed
  PowerCut cut_;
  UINT64 errorCountdown_ = 0;  // 0: none armed
  DeviceError error_;
  std::vector<Range> worn_;  // blocks a permanent error struck
  UINT64 deviceErrors_ = 0;
  bool powerLost_ = false;
  std::vector<std::string> violations_;
};

}  // namespace sim
