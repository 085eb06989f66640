// The machine a benchmark measures on: the simulated platform with a 64 KiB
// or a 1 MiB MainStore, with or without a FlashMirror, booting the driver
// linked into this program or varstore.efi through the loader, and holding N
// variables of one shape. Filled flash images are kept, so a benchmark that
// needs a store of N variables builds it once per program run.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "sim/machine/machine.h"

namespace loader {
class ImageDriver;
}

namespace bench {

enum class StoreSize { K64, M1 };
enum class Driver { Linked, Efi };
// Where the variables of a benchmark live: MainStore read through the
// FlashMirror, MainStore read in flash (a machine without a mirror), or the
// volatile store.
enum class Where { Mirror, Flash, Volatile };

const char *Name(StoreSize Size);
const char *Name(Driver Kind);
const char *Name(Where Place);

// Every variable has this shape: "Var" and five digits (8 characters, 18
// bytes with the terminator), the global GUID and 32 bytes of data; an
// 82-byte record. A full 64 KiB MainStore holds 798 of them, a 1 MiB one
// 12,786.
inline constexpr size_t kDataSize = 32;
std::u16string VariableName(size_t Index);
extern const EFI_GUID kGuid;
std::vector<UINT8> VariableData(size_t Index, UINT8 Generation = 0);

// The largest N a store of this size holds: filled until SetVariable answers
// EFI_OUT_OF_RESOURCES.
size_t FullCount(StoreSize Size);
// The largest N that still leaves a record of the largest size free behind
// the append point, so a start-up does not reclaim.
size_t RoomyFullCount(StoreSize Size);

// The addresses [Base, Base + Length).
struct MemoryRange {
  UINT64 Base;
  UINT64 Length;
};

struct Config {
  StoreSize Size = StoreSize::K64;
  Driver Kind = Driver::Linked;
  bool Mirror = true;
};

sim::MachineDescription Describe(StoreSize Size, bool Mirror);

// Peak and current bytes of boot-services pool the driver holds, counted
// through wrappers of AllocatePool and FreePool put into the boot services
// table before the entry runs.
struct PoolWatch {
  static void Reset();
  static size_t Peak();
  static size_t Current();
  // Lets the peak start again from what is held now.
  static void RestartPeak();
};

class Rig {
 public:
  explicit Rig(const Config &C);
  ~Rig();

  // Boots the machine over its current flash; volatile variables are gone.
  EFI_STATUS Boot();
  // Boots, timing only the driver's entry (nanoseconds in *EntryNs).
  EFI_STATUS TimedBoot(double *EntryNs);

  // Adds N variables in MainStore (NV) or in the volatile store. Returns how
  // many were written before the first failure.
  size_t Fill(size_t N, bool Volatile);
  // MainStore holding exactly N variables of the shape above, from a flash
  // image built once per program run (by the driver, on a rig whose store is
  // still empty); then boots.
  void LoadNvImage(size_t N);
  // The flash image now, and putting one back (then booting).
  std::vector<UINT8> Image() const;
  void Restore(const std::vector<UINT8> &Image);
  // Puts an image back without booting.
  void WriteImage(const std::vector<UINT8> &Image);

  EFI_RUNTIME_SERVICES *Rt() const { return machine_->RuntimeServices(); }
  sim::Machine &M() const { return *machine_; }
  const Config &Cfg() const { return config_; }

  // MainStore as the lookups read it (the mirror copy when there is one) and
  // in flash, and the volatile store (found among the driver's runtime pool
  // by its header).
  const UINT8 *NvView() const;
  const UINT8 *NvFlash() const;
  const UINT8 *VolatileStore() const;
  UINT8 *MirrorOf(UINT64 FlashAddress) const;  // nullptr without a mirror
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *Fvb() const;
  UINT32 BlockSize() const;
  UINT64 NvLength() const { return machine_->NvAreaLength(); }

  // Runtime-services pool the driver holds.
  size_t RuntimePoolBytes() const;

  // The memory the driver holds now, as the platform sees it from outside:
  // its module-wide items (the image, for varstore.efi), every pool buffer
  // and page it allocated, the flash it reads in place and the pages of it
  // made runtime memory, and the mirror's copy of both areas. The checked
  // floor refuses a caller buffer that touches any of it.
  std::vector<MemoryRange> DriverMemory() const;

  EFI_STATUS Get(const std::u16string &Name, std::vector<UINT8> *Data, UINT32 *Attributes = nullptr) const;
  EFI_STATUS Set(const std::u16string &Name, UINT32 Attributes, const std::vector<UINT8> &Data) const;

 private:
  Config config_;
  std::unique_ptr<loader::ImageDriver> image_;
  std::unique_ptr<sim::Machine> machine_;
  sim::DriverImage driver_;
};

inline double NowNs() {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace bench
