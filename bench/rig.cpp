#include "bench/rig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <unordered_map>

#include "driver/base/driver_state.h"
#include "driver/platform/protocols.h"
#include "driver/services/store_invalidate.h"
#include "driver/startup/driver_entry.h"
#include "loader/image_driver.h"

namespace bench {

namespace {

constexpr UINT32 kNvAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kVolatileAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// ---- Boot-services pool accounting.
EFI_ALLOCATE_POOL gAllocatePool = nullptr;
EFI_FREE_POOL gFreePool = nullptr;
// FreePool is given only a pointer, so the size of each counted buffer is kept here to be
// subtracted later.
std::unordered_map<void *, size_t> gLive;
size_t gCurrent = 0;
size_t gPeak = 0;

EFI_STATUS EFIAPI CountingAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  const EFI_STATUS status = gAllocatePool(Type, Size, Buffer);
  // Only boot-services data counts; runtime pool passes through unrecorded.
  if (!EFI_ERROR(status) && Type == EfiBootServicesData && Buffer != nullptr && *Buffer != nullptr) {
    gLive[*Buffer] = Size;
    gCurrent += Size;
    if (gCurrent > gPeak) gPeak = gCurrent;
  }
  return status;
}

EFI_STATUS EFIAPI CountingFreePool(VOID *Buffer) {
  // A buffer of another type, or one allocated before the last reset, is not in the map and is
  // freed without touching the count, so gCurrent cannot wrap below zero.
  auto it = gLive.find(Buffer);
  if (it != gLive.end()) {
    gCurrent -= it->second;
    gLive.erase(it);
  }
  return gFreePool(Buffer);
}

double gEntryStart = 0;

void BeforeEntry(sim::Machine &M) {
  EFI_BOOT_SERVICES *bs = M.SystemTable()->BootServices;
  // The table must hold the platform's own functions at this point: a wrapper saved here would
  // call itself without end.
  gAllocatePool = bs->AllocatePool;
  gFreePool = bs->FreePool;
  bs->AllocatePool = CountingAllocatePool;
  bs->FreePool = CountingFreePool;
  gLive.clear();
  gCurrent = 0;
  gPeak = 0;
  // Read last, so the hook's own work stays out of the entry time.
  gEntryStart = NowNs();
}

// Filled flash images, by (store size, mirror, N). The mirror does not change
// the flash bytes, but the images are cheap to keep apart.
std::map<std::tuple<int, size_t>, std::vector<UINT8>> &ImageCache() {
  static std::map<std::tuple<int, size_t>, std::vector<UINT8>> cache;
  return cache;
}

std::map<int, size_t> &FullCache() {
  static std::map<int, size_t> cache;
  return cache;
}

}  // namespace

const EFI_GUID kGuid = EFI_GLOBAL_VARIABLE_GUID;

const char *Name(StoreSize Size) { return Size == StoreSize::K64 ? "64K" : "1M"; }
const char *Name(Driver Kind) { return Kind == Driver::Linked ? "linked" : "efi"; }
const char *Name(Where Place) {
  switch (Place) {
    case Where::Mirror: return "mirror";
    case Where::Flash: return "flash";
    case Where::Volatile: return "volatile";
  }
  return "?";
}

// Names repeat after 100,000 indices: 100000 gives "Var00000" again, which would overwrite
// variable 0 instead of adding one.
std::u16string VariableName(size_t Index) {
  char text[16];
  std::snprintf(text, sizeof text, "Var%05zu", Index % 100000);
  return std::u16string(text, text + std::strlen(text));
}

std::vector<UINT8> VariableData(size_t Index, UINT8 Generation) {
  std::vector<UINT8> data(kDataSize);
  // Bytes wrap modulo 256: Index 300 starts at 2100 mod 256 = 52, and at 183 in generation 1. As
  // 131 is odd, two different generations of one variable differ in every byte.
  for (size_t i = 0; i < kDataSize; ++i) data[i] = static_cast<UINT8>(Index * 7 + i + Generation * 131);
  return data;
}

void PoolWatch::Reset() {
  // Buffers still held are forgotten, so freeing them later leaves the new count alone.
  // RestartPeak, by contrast, keeps them counted.
  gLive.clear();
  gCurrent = 0;
  gPeak = 0;
}
size_t PoolWatch::Peak() { return gPeak; }
size_t PoolWatch::Current() { return gCurrent; }
void PoolWatch::RestartPeak() { gPeak = gCurrent; }

sim::MachineDescription Describe(StoreSize Size, bool Mirror) {
  sim::MachineDescription d;
  d.Mirror = Mirror;
  if (Size == StoreSize::M1) {
    // One 2 MiB volume of 64 KiB blocks: MainStore fills the first MiB behind
    // the volume header, BackupArea the second behind its own.
    d.Flash = sim::FlashLayout::SingleVolume(64 * 1024, 32);
    // MainStore ends exactly where BackupArea begins: 0x48 + (0x100000 - 0x48) = 0x100000. The 64
    // KiB size keeps the description's default layout.
    d.VariableBase = FLASH_WINDOW_BASE + 0x48;
    d.VariableLength = 0x100000 - 0x48;
    d.BackupBase = FLASH_WINDOW_BASE + 0x100000;
  }
  d.BeforeEntry = BeforeEntry;
  return d;
}

Rig::Rig(const Config &C) : config_(C) {
  std::string error;
  if (C.Kind == Driver::Efi) {
    image_ = loader::ImageDriver::Open(VARSTORE_EFI_PATH, &error);
    if (!image_) {
      std::fprintf(stderr, "bench: cannot open %s: %s\n", VARSTORE_EFI_PATH, error.c_str());
      std::exit(1);
    }
    driver_ = image_->Image();
  } else {
    driver_ = sim::DriverImage{&DriverEntry, &ResetDriverImage};
  }
  machine_ = sim::Machine::Create(Describe(C.Size, C.Mirror), &error);
  if (!machine_) {
    std::fprintf(stderr, "bench: cannot build the machine: %s\n", error.c_str());
    std::exit(1);
  }
  if (Boot() != EFI_SUCCESS) {
    std::fprintf(stderr, "bench: the first start-up failed\n");
    std::exit(1);
  }
}

Rig::~Rig() {
  // The machine goes first, while the image its driver came from is still open. The destructor is
  // defined here because the header only declares ImageDriver, and deleting it needs the full
  // type.
  machine_.reset();
  image_.reset();
}

EFI_STATUS Rig::Boot() { return machine_->Boot(driver_); }

EFI_STATUS Rig::TimedBoot(double *EntryNs) {
  // BeforeEntry sets gEntryStart during this call, so what the machine does ahead of the hook is
  // not timed.
  const EFI_STATUS status = machine_->Boot(driver_);
  *EntryNs = NowNs() - gEntryStart;
  return status;
}

size_t Rig::Fill(size_t N, bool Volatile) {
  for (size_t i = 0; i < N; ++i) {
    if (Set(VariableName(i), Volatile ? kVolatileAttributes : kNvAttributes, VariableData(i)) != EFI_SUCCESS) return i;
  }
  return N;
}

// On a cache miss the store must be empty: anything it already held would be saved in the image
// and come back with every later load.
void Rig::LoadNvImage(size_t N) {
  auto key = std::make_tuple(static_cast<int>(config_.Size), N);
  auto &cache = ImageCache();
  auto it = cache.find(key);
  if (it == cache.end()) {
    // Built by the driver itself, from the empty store of a fresh rig.
    const size_t written = Fill(N, false);
    if (written != N) {
      std::fprintf(stderr, "bench: only %zu of %zu variables fit\n", written, N);
      std::exit(1);
    }
    it = cache.emplace(key, Image()).first;
  }
  // Done on a hit and on a miss, so both end with a freshly booted driver over the same image.
  Restore(it->second);
}

std::vector<UINT8> Rig::Image() const { return machine_->Flash().Image(); }

void Rig::Restore(const std::vector<UINT8> &Bytes) {
  WriteImage(Bytes);
  Boot();
}

void Rig::WriteImage(const std::vector<UINT8> &Bytes) {
  machine_->PowerCycle();
  machine_->Flash().WriteRaw(machine_->Description().Flash.WindowBase, Bytes.data(), Bytes.size());
}

const UINT8 *Rig::NvFlash() const {
  return reinterpret_cast<const UINT8 *>(static_cast<uintptr_t>(machine_->NvBase()));
}

UINT8 *Rig::MirrorOf(UINT64 FlashAddress) const {
  if (machine_->Mirror() == nullptr) return nullptr;
  // The mirror copies the flash window from its base, so an address 0x48 past the base lies 0x48
  // bytes into the mirror.
  return machine_->Mirror()->Bytes() + (FlashAddress - machine_->Description().Flash.WindowBase);
}

const UINT8 *Rig::NvView() const {
  UINT8 *mirror = MirrorOf(machine_->NvBase());
  return mirror != nullptr ? mirror : NvFlash();
}

const UINT8 *Rig::VolatileStore() const {
  for (const sim::AllocationInfo &a : machine_->Firmware()->LiveAllocations(EfiRuntimeServicesData)) {
    const UINT8 *p = reinterpret_cast<const UINT8 *>(static_cast<uintptr_t>(a.Address));
    // The size is tested first, so the signature is read only from blocks long enough to hold it.
    // It is a minimum because the ScratchRecord follows the store in the same buffer.
    if (a.Size >= 65536 && std::memcmp(p, "$VSS", 4) == 0) return p;
  }
  std::fprintf(stderr, "bench: no volatile store among the driver's runtime pool\n");
  std::exit(1);
}

EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *Rig::Fvb() const { return machine_->FvbInstances().front()->Fvb(); }

UINT32 Rig::BlockSize() const { return machine_->Description().Flash.Volumes[0].BlockMap[0].Length; }

std::vector<MemoryRange> Rig::DriverMemory() const {
  std::vector<MemoryRange> held;
  auto add = [&](UINT64 Base, UINT64 Length) {
    if (Base != 0 && Length != 0) held.push_back({Base, Length});
  };
  auto address = [](const void *P) { return static_cast<UINT64>(reinterpret_cast<uintptr_t>(P)); };
  if (config_.Kind == Driver::Efi) {
    const loader::LoadedImage *image = image_->Loaded();
    if (image != nullptr) add(address(image->Base()), image->Pages() * 4096ull);
  } else {
    // Linked into this program, the module-wide items and the interface the
    // driver installs lie among the program's own data.
    add(address(&gModule), sizeof gModule);
    add(address(StoreInvalidateInterface()), sizeof(StoreInvalidateProtocol));
  }
  for (EFI_MEMORY_TYPE type : {EfiRuntimeServicesData, EfiRuntimeServicesCode, EfiBootServicesData}) {
    for (const sim::AllocationInfo &a : machine_->Firmware()->LiveAllocations(type)) add(a.Address, a.Size);
  }
  const UINT64 nv = machine_->NvBase(), length = machine_->NvAreaLength();
  const std::optional<UINT64> backup = machine_->BackupAreaBase();
  add(nv, length);
  if (backup) add(*backup, length);
  // The pages MainStore lies in, and the volume header's first page at the
  // window's base, both runtime memory for the driver to read at runtime.
  const UINT64 page = 4096;
  add(nv & ~(page - 1), ((nv + length + page - 1) & ~(page - 1)) - (nv & ~(page - 1)));
  add(machine_->Description().Flash.WindowBase, page);
  if (UINT8 *mirror = MirrorOf(nv)) add(address(mirror), length);
  if (backup) {
    if (UINT8 *mirror = MirrorOf(*backup)) add(address(mirror), length);
  }
  return held;
}

size_t Rig::RuntimePoolBytes() const { return machine_->Firmware()->LivePool(EfiRuntimeServicesData).Bytes; }

EFI_STATUS Rig::Get(const std::u16string &Name, std::vector<UINT8> *Data, UINT32 *Attributes) const {
  std::u16string name = Name;
  EFI_GUID guid = kGuid;
  // Room for twice kDataSize. Data stays 64 bytes long whatever the variable's size, which is not
  // handed back; a larger variable gives EFI_BUFFER_TOO_SMALL.
  Data->resize(64);
  UINTN size = Data->size();
  return Rt()->GetVariable(name.data(), &guid, Attributes, &size, Data->data());
}

// Empty Data deletes the variable, as UEFI defines a SetVariable of size 0.
EFI_STATUS Rig::Set(const std::u16string &Name, UINT32 Attributes, const std::vector<UINT8> &Data) const {
  std::u16string name = Name;
  EFI_GUID guid = kGuid;
  return Rt()->SetVariable(name.data(), &guid, Attributes, Data.size(), const_cast<UINT8 *>(Data.data()));
}

size_t FullCount(StoreSize Size) {
  auto &cache = FullCache();
  auto it = cache.find(static_cast<int>(Size));
  if (it != cache.end()) return it->second;
  // Records are all 82 bytes and the store is filled from its header on.
  const sim::MachineDescription d = Describe(Size, false);
  // 16 bytes of store header, then 32 of record header, 18 of name and 32 of data each. For 1 MiB:
  // (1048504 - 16) / 82 = 12786, with 36 bytes left over.
  const size_t n = (d.VariableLength - 16) / (32 + 18 + kDataSize);
  cache[static_cast<int>(Size)] = n;
  return n;
}

size_t RoomyFullCount(StoreSize Size) {
  const sim::MachineDescription d = Describe(Size, false);
  // Keeping 2048 bytes free lowers the 1 MiB count from 12786 to 12761.
  return (d.VariableLength - 16 - 2048) / (32 + 18 + kDataSize);
}

}  // namespace bench
