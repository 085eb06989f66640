/*
 * Simulates a NOR flash part in a memory file that is mapped twice: a writable alias through which
 * the bytes are changed, and a read-only window at the address the layout names. Build creates
 * both views and fills them from an image or with fresh headers. Program and Erase share one path:
 * check the range, report ownership violations, let Admit decide whether the operation succeeds,
 * fails or loses power, change the bytes through the alias, then count and log. Callers keep
 * passing physical addresses after the window has moved, since offsets are taken from the layout's
 * WindowBase.
 */
#include "sim/flash/nor_flash.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sim/base/violation_log.h"
#include "sim/base/hex_number.h"

namespace sim {
namespace {

// The device that exists now, or null. The constructor sets it, the destructor clears it, and
// Build tests it to keep a second device from being made.
NorFlash* gCurrent = nullptr;

// Reports through *error when the caller gave one and on stderr otherwise, so the message is not
// lost.
void Fail(std::string* error, const std::string& text) {
  if (error != nullptr) {
    *error = text;
  } else {
    std::fprintf(stderr, "sim::NorFlash: %s\n", text.c_str());
  }
}

// Maps the read-only view of the flash file at exactly `address`.
bool MapReadOnlyAt(int fd, UINT64 address, UINT64 size, std::string* why) {
  void* want = reinterpret_cast<void*>(address);
  // MAP_FIXED_NOREPLACE fails with EEXIST when something is already mapped there, where MAP_FIXED
  // would silently replace it.
  void* got = mmap(want, size, PROT_READ, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
  if (got == MAP_FAILED) {
    const int e = errno;
    *why = "cannot map the flash window at " + HexNumber(address) + " (" + HexNumber(size) +
           " bytes): " + (e == EEXIST ? std::string("the address range is already in use") : std::string(strerror(e)));
    return false;
  }
  if (got != want) {
    // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as
    // a hint only; a window anywhere else is no use.
    munmap(got, size);
    *why = "cannot map the flash window at " + HexNumber(address) + ": the kernel placed it elsewhere";
    return false;
  }
  return true;
}

}  // namespace

NorFlash* NorFlash::Current() { return gCurrent; }

NorFlash::NorFlash(const FlashLayout& layout, int fd, UINT8* alias)
    : layout_(layout), fd_(fd), alias_(alias), mappedSize_(layout.WindowSize), windowAddress_(layout.WindowBase) {
  for (const VolumeLayout& v : layout_.Volumes) blockErases_.emplace_back(v.BlockCount(), 0);
  gCurrent = this;
}

// Releases what the object took over: the window where it lies now, the old places still reserved,
// the alias and the descriptor.
NorFlash::~NorFlash() {
  munmap(reinterpret_cast<void*>(windowAddress_), mappedSize_);
  for (UINT64 reserved : reserved_) munmap(reinterpret_cast<void*>(reserved), mappedSize_);
  munmap(alias_, mappedSize_);
  close(fd_);
  if (gCurrent == this) gCurrent = nullptr;
}

std::unique_ptr<NorFlash> NorFlash::Build(const FlashLayout& layout, const std::vector<UINT8>* image,
                                          std::string* error) {
  const std::string problem = layout.Validate();
  if (!problem.empty()) {
    Fail(error, "unusable flash layout: " + problem);
    return nullptr;
  }
  if (image != nullptr && image->size() != layout.WindowSize) {
    Fail(error, "the image holds " + std::to_string(image->size()) + " bytes but the window is " +
                    std::to_string(layout.WindowSize) + " bytes long");
    return nullptr;
  }
  if (gCurrent != nullptr) {
    Fail(error, "another flash device is still mapped; only one can exist at a time");
    return nullptr;
  }
  // From here until the NorFlash object exists, each failure path must undo the earlier steps by
  // hand; afterwards the destructor does it.
  const int fd = memfd_create("varstore-flash", MFD_CLOEXEC);
  if (fd < 0) {
    Fail(error, std::string("memfd_create failed: ") + strerror(errno));
    return nullptr;
  }
  if (ftruncate(fd, static_cast<off_t>(layout.WindowSize)) != 0) {
    Fail(error, std::string("cannot size the flash file: ") + strerror(errno));
    close(fd);
    return nullptr;
  }
  void* alias = mmap(nullptr, layout.WindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (alias == MAP_FAILED) {
    Fail(error, std::string("cannot map the flash file: ") + strerror(errno));
    close(fd);
    return nullptr;
  }
  std::string why;
  if (!MapReadOnlyAt(fd, layout.WindowBase, layout.WindowSize, &why)) {
    Fail(error, why);
    munmap(alias, layout.WindowSize);
    close(fd);
    return nullptr;
  }
  std::unique_ptr<NorFlash> flash(new NorFlash(layout, fd, static_cast<UINT8*>(alias)));
  if (image != nullptr) {
    std::memcpy(flash->alias_, image->data(), image->size());
  } else {
    flash->Reformat();
  }
  return flash;
}

std::unique_ptr<NorFlash> NorFlash::Create(const FlashLayout& layout, std::string* error) {
  return Build(layout, nullptr, error);
}

std::unique_ptr<NorFlash> NorFlash::FromImage(const FlashLayout& layout, const std::vector<UINT8>& image,
                                              std::string* error) {
  return Build(layout, &image, error);
}

std::unique_ptr<NorFlash> NorFlash::LoadImage(const FlashLayout& layout, const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Fail(error, "cannot open the flash image " + path);
    return nullptr;
  }
  std::vector<UINT8> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    Fail(error, "cannot read the flash image " + path);
    return nullptr;
  }
  return Build(layout, &image, error);
}

// Maps the new view before the old one is dropped, so a failed mapping leaves the window where it
// was, though overlapping reservations are gone by then. An address that overlaps the current
// window is refused, because MapReadOnlyAt replaces no existing mapping.
bool NorFlash::MapWindowAt(UINT64 address, std::string* error) {
  if (address == windowAddress_) return true;
  // A range this device holds reserved may overlap the new one: give it up
  // first (all of them that overlap; they are inaccessible anyway).
  for (auto it = reserved_.begin(); it != reserved_.end();) {
    if (*it < address + mappedSize_ && address < *it + mappedSize_) {
      munmap(reinterpret_cast<void*>(*it), mappedSize_);
      it = reserved_.erase(it);
    } else {
      ++it;
    }
  }
  std::string why;
  if (!MapReadOnlyAt(fd_, address, mappedSize_, &why)) {
    Fail(error, why);
    return false;
  }
  munmap(reinterpret_cast<void*>(windowAddress_), mappedSize_);
  windowAddress_ = address;
  return true;
}

bool NorFlash::MoveWindow(UINT64 address, std::string* error) {
  return MoveWindow(address, {WindowRange{0, mappedSize_}}, error);
}

// Unlike MapWindowAt, this maps with MAP_FIXED, which replaces whatever lies at the target, so the
// caller must already hold the whole target range. The old place is not freed but made
// inaccessible, and it stays in reserved_ until MapWindowAt needs the room or the device is
// destroyed.
bool NorFlash::MoveWindow(UINT64 address, const std::vector<WindowRange>& readable, std::string* error) {
  if (address == windowAddress_) return true;
  if (address % EFI_PAGE_SIZE != 0) {
    Fail(error, "the new window address " + HexNumber(address) + " is not page aligned");
    return false;
  }
  for (const WindowRange& r : readable) {
    if (r.Offset % EFI_PAGE_SIZE != 0 || r.Offset > mappedSize_ || r.Length > mappedSize_ - r.Offset) {
      Fail(error, "the window range at " + HexNumber(r.Offset) + " of " + HexNumber(r.Length) +
                      " bytes is not whole pages of it");
      return false;
    }
  }
  // The whole new window inaccessible first, then the readable ranges over
  // it, each the flash file's bytes at their own offset.
  auto* want = reinterpret_cast<UINT8*>(address);
  if (mmap(want, mappedSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) ==
      MAP_FAILED) {
    Fail(error, "cannot reserve the flash window at " + HexNumber(address) + ": " + strerror(errno));
    return false;
  }
  for (const WindowRange& r : readable) {
    // mmap refuses a length of zero, so an empty range has to be passed over.
    if (r.Length == 0) continue;
    if (mmap(want + r.Offset, r.Length, PROT_READ, MAP_SHARED | MAP_FIXED, fd_, static_cast<off_t>(r.Offset)) ==
        MAP_FAILED) {
      Fail(error, "cannot map the flash window at " + HexNumber(address + r.Offset) + ": " + strerror(errno));
      return false;
    }
  }
  void* old = reinterpret_cast<void*>(windowAddress_);
  // Replacing the old mapping in one step leaves no moment in which another mapping could land
  // there, and a pointer that still holds an old address faults. If the replacement fails,
  // unmapping still ends access, but the range is no longer held and so is not recorded.
  if (mmap(old, mappedSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) == MAP_FAILED) {
    munmap(old, mappedSize_);
  } else {
    reserved_.push_back(windowAddress_);
  }
  windowAddress_ = address;
  return true;
}

// Stays the physical address after a move, as it is built from the layout and not from
// windowAddress_. An index past the last volume throws std::out_of_range.
EFI_PHYSICAL_ADDRESS NorFlash::VolumeBase(size_t volume) const {
  return layout_.WindowBase + layout_.Volumes.at(volume).Offset;
}

// Copies from the alias, so it sees the whole content even where the moved window is inaccessible.
std::vector<UINT8> NorFlash::Image() const { return std::vector<UINT8>(alias_, alias_ + layout_.WindowSize); }

bool NorFlash::SaveImage(const std::string& path, std::string* error) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(alias_), static_cast<std::streamsize>(layout_.WindowSize));
  // Closing flushes the buffer, so the test below also catches errors that appear only then. A
  // failed open is caught there too.
  out.close();
  if (!out) {
    Fail(error, "cannot write the flash image " + path);
    return false;
  }
  return true;
}

// Compares by subtraction so that no sum can wrap. An empty range at the very end is inside: in a
// window of 0x40000 bytes, offset 0x40000 passes with length 0 and fails with length 1.
bool NorFlash::InWindow(EFI_PHYSICAL_ADDRESS address, UINT64 length) const {
  return address >= layout_.WindowBase && address - layout_.WindowBase <= layout_.WindowSize &&
         length <= layout_.WindowSize - (address - layout_.WindowBase);
}

std::vector<UINT8> NorFlash::Read(EFI_PHYSICAL_ADDRESS address, UINT64 length) const {
  // Unlike the writers, this records no violation. A length of 0 gives an empty result as well, so
  // emptiness alone does not tell that the range was outside.
  if (!InWindow(address, length)) return {};
  const UINT8* from = alias_ + (address - layout_.WindowBase);
  return std::vector<UINT8>(from, from + length);
}

// Stores the bytes as given, past the rules of Program: bits may go from 0 to 1, ownership is not
// checked, and the counters, the operation log and the armed faults are not touched.
void NorFlash::WriteRaw(EFI_PHYSICAL_ADDRESS address, const void* data, UINT64 length) {
  if (!InWindow(address, length)) {
    RecordViolation("raw write of " + std::to_string(length) + " bytes at " + HexNumber(address) +
                    " leaves the window");
    return;
  }
  std::memcpy(alias_ + (address - layout_.WindowBase), data, length);
}

void NorFlash::FillRaw(EFI_PHYSICAL_ADDRESS address, UINT64 length, UINT8 value) {
  if (!InWindow(address, length)) {
    RecordViolation("raw fill of " + std::to_string(length) + " bytes at " + HexNumber(address) + " leaves the window");
    return;
  }
  std::memset(alias_ + (address - layout_.WindowBase), value, length);
}

void NorFlash::WriteHeaders() {
  for (const VolumeLayout& v : layout_.Volumes) {
    const std::vector<UINT8> header = BuildVolumeHeader(v);
    // A damaged map may be longer than the first block; it is cut at the
    // volume's end rather than spilling into a neighbour.
    const UINT64 room = v.Length();
    std::memcpy(alias_ + v.Offset, header.data(), std::min<UINT64>(header.size(), room));
  }
}

void NorFlash::Reformat() {
  std::memset(alias_, 0xFF, layout_.WindowSize);
  WriteHeaders();
}

// The sim:: prefix is needed to reach the namespace's function; the bare name would find this
// member and recurse. `what` is moved last because the prefixed message is built from it first.
void NorFlash::RecordViolation(std::string what) {
  sim::RecordViolation("flash: " + what);
  violations_.push_back(std::move(what));
}

void NorFlash::AddOwnedRange(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  if (!InWindow(base, length)) {
    RecordViolation("owned range " + HexNumber(base) + " + " + HexNumber(length) + " leaves the window");
    return;
  }
  owned_.push_back({base - layout_.WindowBase, length});
}

void NorFlash::ClearOwnedRanges() { owned_.clear(); }

// Only reports; Program and Erase carry on whatever it finds. While no range is owned it guards
// the volume headers. Once one has been added, ownership alone counts and headers get no special
// treatment. The caller must have checked the range with InWindow, or `start` could wrap.
void NorFlash::CheckOwnership(const char* what, EFI_PHYSICAL_ADDRESS address, UINT64 length) {
  const UINT64 start = address - layout_.WindowBase;
  const UINT64 end = start + length;
  if (owned_.empty()) {
    for (size_t i = 0; i < layout_.Volumes.size(); ++i) {
      const VolumeLayout& v = layout_.Volumes[i];
      const UINT64 headerEnd = v.Offset + std::min<UINT64>(BuildVolumeHeader(v).size(), v.Length());
      if (start < headerEnd && v.Offset < end) {
        RecordViolation(std::string(what) + " of " + std::to_string(length) + " bytes at " + HexNumber(address) +
                        " touches the header of volume " + std::to_string(i));
        return;
      }
    }
    return;
  }
  // Every byte must lie in some owned range; ranges may overlap or touch.
  UINT64 at = start;
  // With owned ranges [0, 0x1000) and [0x1000, 0x3000), an operation on [0x800, 0x1800) takes two
  // passes: `at` moves to 0x1000, then to 0x3000, past the end. A pass that gains nothing has
  // found the first byte without an owner.
  while (at < end) {
    UINT64 reach = at;
    for (const Range& r : owned_) {
      if (r.Offset <= at && at < r.Offset + r.Length) reach = std::max(reach, r.Offset + r.Length);
    }
    if (reach == at) {
      RecordViolation(std::string(what) + " of " + std::to_string(length) + " bytes at " + HexNumber(address) +
                      " reaches outside the owned ranges, first at " + HexNumber(layout_.WindowBase + at));
      return;
    }
    at = reach;
  }
}

// Decides the fate of one operation and must be called once for each, since a call uses up one
// count of every armed fault. A countdown of 1 hits the next operation and 3 the third from now; 0
// means not armed, which is also where a countdown rests after firing.
NorFlash::Fate NorFlash::Admit(UINT64 offset, UINT64 length) {
  Fate fate = Fate::Apply;
  if (errorCountdown_ != 0 && --errorCountdown_ == 0) {
    fate = Fate::DeviceFails;
    // Makes the failure last: later operations that touch these blocks fail through the branch
    // below.
    if (error_.Permanent) WearBlocks(offset, length);
  } else if (!worn_.empty() && TouchesWornBlock(offset, length)) {
    fate = Fate::DeviceFails;
  }
  // Comes after the device error so that a power cut in the same operation wins; the error is then
  // not counted in deviceErrors_.
  if (cutCountdown_ != 0 && --cutCountdown_ == 0) {
    powerLost_ = true;
    fate = Fate::PowerFails;
  }
  if (fate == Fate::DeviceFails) ++deviceErrors_;
  return fate;
}

namespace {

// A small deterministic generator: the same seed tears the same way on every
// host and in every build.
class SplitMix {
 public:
  explicit SplitMix(UINT64 seed) : state_(seed) {}
  UINT64 Next() {
    UINT64 z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A bound of 0 is answered here because the modulo would divide by zero. Otherwise the result
  // lies in 0 .. bound - 1.
  UINT64 Below(UINT64 bound) { return bound == 0 ? 0 : Next() % bound; }

 private:
  UINT64 state_;
};

// Some of the bits in `mask`, as the seed says: one of them, all but one, or
// any mix that is neither none nor all. A mask of one bit gives none.
UINT8 SomeBits(UINT8 mask, SplitMix& random) {
  int bits[8];
  int count = 0;
  for (int b = 0; b < 8; ++b) {
    if ((mask >> b) & 1) bits[count++] = b;
  }
  // At least two bits remain after this test, so a mix that is neither none nor all exists and the
  // loop below can end.
  if (count <= 1) return 0;
  const int pick = bits[random.Below(count)];
  switch (random.Below(3)) {
    // For a mask of 0xB0 with bit 5 picked, this case gives 0x20 and the next one 0x90.
    case 0: return static_cast<UINT8>(1u << pick);
    case 1: return static_cast<UINT8>(mask & ~(1u << pick));
    default: {
      UINT8 some = 0;
      while (some == 0 || some == mask) some = static_cast<UINT8>(random.Next() & mask);
      return some;
    }
  }
}

}  // namespace

const char* CutModelName(CutModel model) {
  switch (model) {
    case CutModel::Prefix: return "prefix";
    case CutModel::OutOfOrder: return "out-of-order";
    case CutModel::PartialBits: return "partial-bits";
    case CutModel::EraseGarbage: return "erase-garbage";
    case CutModel::EraseZero: return "erase-zero";
  }
  return "?";
}

bool ParseCutModel(const std::string& text, CutModel* model) {
  // Matches against CutModelName, so the two directions cannot disagree. *model is left unwritten
  // when nothing matches.
  for (CutModel m : kAllCutModels) {
    if (text == CutModelName(m)) {
      *model = m;
      return true;
    }
  }
  return false;
}

const char* ErrorEffectName(ErrorEffect effect) {
  switch (effect) {
    case ErrorEffect::Nothing: return "nothing";
    case ErrorEffect::Prefix: return "prefix";
    case ErrorEffect::Whole: return "whole";
  }
  return "?";
}

bool ParseErrorEffect(const std::string& text, ErrorEffect* effect) {
  for (ErrorEffect e : {ErrorEffect::Nothing, ErrorEffect::Prefix, ErrorEffect::Whole}) {
    if (text == ErrorEffectName(e)) {
      *effect = e;
      return true;
    }
  }
  return false;
}

// Carries out part of an operation and returns how many bytes count as applied. `wanted` holds the
// bytes as the completed operation would leave them, so copying from it serves programs and erases
// alike. A device error takes its effect from error_, a power cut from cut_.
UINT64 NorFlash::ApplyTorn(UINT8* target, const UINT8* wanted, UINT64 length, bool erase, Fate fate) {
  auto prefix = [&](UINT64 bytes) {
    const UINT64 count = std::min(bytes, length);
    std::memcpy(target, wanted, count);
    return count;
  };
  if (fate == Fate::DeviceFails) {
    switch (error_.Effect) {
      case ErrorEffect::Nothing: return 0;
      case ErrorEffect::Prefix: return prefix(error_.Bytes);
      case ErrorEffect::Whole: return prefix(length);
    }
    return 0;
  }
  // Seeded anew at each cut, so the damage does not depend on what earlier cuts drew.
  SplitMix random(cut_.Seed);
  switch (cut_.Model) {
    case CutModel::Prefix: return prefix(cut_.Bytes);
    case CutModel::OutOfOrder: {
      // A random choice of exactly min(Bytes, length) positions.
      const UINT64 count = std::min(cut_.Bytes, length);
      std::vector<UINT64> order(length);
      for (UINT64 i = 0; i < length; ++i) order[i] = i;
      // The first `count` steps of a Fisher-Yates shuffle: each swaps in one of the positions not
      // yet taken, so none comes up twice.
      for (UINT64 i = 0; i < count; ++i) std::swap(order[i], order[i + random.Below(length - i)]);
      for (UINT64 i = 0; i < count; ++i) target[order[i]] = wanted[order[i]];
      return count;
    }
    case CutModel::PartialBits: {
      const UINT64 count = prefix(cut_.Bytes);
      if (count == length) return count;
      // The byte in flight: some of the bits it changes.
      const UINT8 changes = static_cast<UINT8>(target[count] ^ wanted[count]);
      const UINT8 some = SomeBits(changes, random);
      // An erase only sets bits and a program only clears them, so the torn byte moves in that one
      // direction. Programming 0x30 over 0xF0 changes the bits 0xC0; if SomeBits picks 0x80 of
      // them, the byte is left as 0x70.
      target[count] = erase ? static_cast<UINT8>(target[count] | some) : static_cast<UINT8>(target[count] & ~some);
      return count + (some != 0 ? 1 : 0);
    }
    case CutModel::EraseGarbage: {
      if (!erase) return prefix(cut_.Bytes);
      // Runs of erased, unchanged and zeroed bytes, of lengths from one
      // byte to a few blocks, so that whole headers and records come out
      // either way.
      static const UINT64 kRuns[] = {1, 16, 256, 4096, 65536};
      UINT64 changed = 0;
      for (UINT64 at = 0; at < length;) {
        // Adding 1 makes each run at least one byte long, so the loop always advances; the min
        // cuts the last run at the end of the range.
        const UINT64 run = std::min(length - at, 1 + random.Below(kRuns[random.Below(5)]));
        const UINT64 kind = random.Below(3);
        if (kind != 1) {
          std::memset(target + at, kind == 0 ? 0xFF : 0x00, run);
          changed += run;
        }
        at += run;
      }
      return changed;
    }
    case CutModel::EraseZero:
      if (!erase) return prefix(cut_.Bytes);
      std::memset(target, 0x00, length);
      return length;
  }
  return 0;
}

// Marks whole blocks, even those touched only in part: with 4 KiB blocks from offset 0, a failure
// of 16 bytes at 0x1010 wears 0x1000 to 0x1FFF. The marks last until a device error is armed anew
// or disarmed.
void NorFlash::WearBlocks(UINT64 offset, UINT64 length) {
  const UINT64 end = offset + length;
  for (const VolumeLayout& v : layout_.Volumes) {
    UINT64 blockStart = v.Offset;
    for (const BlockRun& run : v.BlockMap) {
      for (UINT32 b = 0; b < run.NumBlocks; ++b, blockStart += run.Length) {
        if (blockStart < end && offset < blockStart + run.Length) worn_.push_back({blockStart, run.Length});
      }
    }
  }
  if (worn_.empty()) worn_.push_back({offset, length});  // outside every volume: the bytes themselves
}

bool NorFlash::TouchesWornBlock(UINT64 offset, UINT64 length) const {
  for (const Range& r : worn_) {
    // Both ranges exclude their end, so an operation that stops right before a worn block does not
    // touch it.
    if (r.Offset < offset + length && offset < r.Offset + r.Length) return true;
  }
  return false;
}

// Adds one for each block the range overlaps, even in part. `lba` runs on from one block run to
// the next, matching the index that BlockErases takes.
void NorFlash::CountBlockErases(UINT64 offset, UINT64 length) {
  const UINT64 end = offset + length;
  for (size_t i = 0; i < layout_.Volumes.size(); ++i) {
    const VolumeLayout& v = layout_.Volumes[i];
    UINT64 blockStart = v.Offset;
    EFI_LBA lba = 0;
    for (const BlockRun& run : v.BlockMap) {
      for (UINT32 b = 0; b < run.NumBlocks; ++b, ++lba, blockStart += run.Length) {
        if (blockStart < end && offset < blockStart + run.Length) ++blockErases_[i][lba];
      }
    }
  }
}

UINT64 NorFlash::BlockErases(size_t volume, EFI_LBA lba) const {
  if (volume >= blockErases_.size() || lba >= blockErases_[volume].size()) return 0;
  return blockErases_[volume][lba];
}

// Leaves the operation log and deviceErrors_ as they are.
void NorFlash::ResetCounters() {
  counters_ = FlashCounters{};
  for (auto& perVolume : blockErases_) std::fill(perVolume.begin(), perVolume.end(), 0);
}

void NorFlash::ArmPowerCut(UINT64 nth, UINT64 bytes) { ArmPowerCut(PowerCut{nth, bytes, CutModel::Prefix, 0}); }

void NorFlash::ArmPowerCut(const PowerCut& cut) {
  cut_ = cut;
  cutCountdown_ = cut.Nth;
}

// Cancels a cut that is still to come; powerLost_, set by one that has fired, is not reset here.
void NorFlash::DisarmPowerCut() {
  cutCountdown_ = 0;
  cut_ = PowerCut{};
}

void NorFlash::ArmDeviceError(const DeviceError& error) {
  error_ = error;
  errorCountdown_ = error.Nth;
  // Blocks worn by an earlier error work again, so failures from here on belong to the new one.
  worn_.clear();
}

void NorFlash::DisarmDeviceError() {
  errorCountdown_ = 0;
  error_ = DeviceError{};
  worn_.clear();
}

// The early returns come before Admit and the log, so a call after power loss, outside the window
// or of length 0 uses up no countdown and adds no entry to operations_.
EFI_STATUS NorFlash::Program(EFI_PHYSICAL_ADDRESS address, const UINT8* data, UINT64 length, UINT64* applied) {
  if (applied != nullptr) *applied = 0;
  if (powerLost_) return EFI_DEVICE_ERROR;
  if (!InWindow(address, length) || (data == nullptr && length != 0)) {
    RecordViolation("program of " + std::to_string(length) + " bytes at " + HexNumber(address) +
                    " is not inside the window");
    return EFI_INVALID_PARAMETER;
  }
  if (length == 0) return EFI_SUCCESS;
  CheckOwnership("program", address, length);
  const UINT64 offset = address - layout_.WindowBase;
  UINT8* target = alias_ + offset;
  for (UINT64 i = 0; i < length; ++i) {
    // Finds bits set in the source but clear in the flash: 0x3C over 0xF0 gives 0x0C. One
    // violation is recorded per call and the operation goes on; the AND below then leaves 0x30, as
    // NOR programming cannot set bits.
    if ((data[i] & ~target[i]) != 0) {
      RecordViolation("program would set a bit at " + HexNumber(address + i) + " (flash " + HexNumber(target[i]) +
                      ", source " + HexNumber(data[i]) + ")");
      break;
    }
  }
  const Fate fate = Admit(offset, length);
  UINT64 count = length;
  if (fate == Fate::Apply) {
    for (UINT64 i = 0; i < length; ++i) target[i] &= data[i];
  } else {
    std::vector<UINT8> wanted(target, target + length);
    for (UINT64 i = 0; i < length; ++i) wanted[i] &= data[i];
    count = ApplyTorn(target, wanted.data(), length, /*erase=*/false, fate);
  }
  // Failed operations count too, with the byte total growing by what ApplyTorn reported.
  ++counters_.Operations;
  ++counters_.Programs;
  counters_.BytesProgrammed += count;
  FlashOperation op{FlashOperationKind::Program,
                    address,
                    length,
                    count,
                    fate == Fate::PowerFails,
                    std::vector<UINT8>(data, data + length)};
  op.DeviceFailed = fate == Fate::DeviceFails;
  operations_.push_back(std::move(op));
  if (applied != nullptr) *applied = count;
  // A power cut and a device error return the same status; the log entry tells them apart.
  return fate == Fate::Apply ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS NorFlash::Erase(EFI_PHYSICAL_ADDRESS address, UINT64 length, UINT64* applied) {
  if (applied != nullptr) *applied = 0;
  if (powerLost_) return EFI_DEVICE_ERROR;
  if (!InWindow(address, length)) {
    RecordViolation("erase of " + std::to_string(length) + " bytes at " + HexNumber(address) +
                    " is not inside the window");
    return EFI_INVALID_PARAMETER;
  }
  if (length == 0) return EFI_SUCCESS;
  CheckOwnership("erase", address, length);
  const UINT64 offset = address - layout_.WindowBase;
  const Fate fate = Admit(offset, length);
  UINT64 count = length;
  std::vector<UINT8> before;
  if (fate == Fate::Apply) {
    std::memset(alias_ + offset, 0xFF, length);
  } else {
    // Must be saved before ApplyTorn overwrites it. Only an erase hit by a power cut logs its
    // former bytes; the others log an empty vector.
    if (fate == Fate::PowerFails) before.assign(alias_ + offset, alias_ + offset + length);
    const std::vector<UINT8> erased(length, 0xFF);
    count = ApplyTorn(alias_ + offset, erased.data(), length, /*erase=*/true, fate);
  }
  // A torn erase has worn the blocks it reached just the same.
  if (count != 0) CountBlockErases(offset, fate == Fate::Apply ? length : count);
  ++counters_.Operations;
  ++counters_.Erases;
  counters_.BytesErased += count;
  FlashOperation op{FlashOperationKind::Erase, address, length, count, fate == Fate::PowerFails, std::move(before)};
  op.DeviceFailed = fate == Fate::DeviceFails;
  operations_.push_back(std::move(op));
  if (applied != nullptr) *applied = count;
  return fate == Fate::Apply ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace sim
