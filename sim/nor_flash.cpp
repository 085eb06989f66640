/*
 * Simulates a NOR flash part whose bytes sit in an anonymous memory file mapped twice: read-only
 * at the window address, and writable through alias_, which carries the changes. Program and Erase
 * take the same path: refuse without power, check the window, check ownership, let Admit say how
 * many bytes land, apply them, then count and log. The raw writes, Reformat and the loading of an
 * image go around that path. Breaking an ownership or bit rule is recorded as a violation but does
 * not stop the operation. Only one device can exist at a time, and Build enforces this through
 * gCurrent.
 */
#include "sim/nor_flash.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sim/platform.h"

namespace sim {
namespace {

// Set by the constructor and cleared by the destructor of the same device. It does not own the
// object.
NorFlash* gCurrent = nullptr;

std::string Hex(UINT64 value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIX64, value);
  return text;
}

// A caller that passes no error string still gets the reason, on stderr.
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
  // MAP_FIXED_NOREPLACE fails with EEXIST where plain MAP_FIXED would silently replace a mapping
  // the process already uses. MAP_SHARED is what makes writes through the alias visible in this
  // view.
  void* got = mmap(want, size, PROT_READ, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
  if (got == MAP_FAILED) {
    // Saved at once because building the message may change errno.
    const int e = errno;
    *why = "cannot map the flash window at " + Hex(address) + " (" + Hex(size) + " bytes): " +
           (e == EEXIST ? std::string("the address range is already in use") : std::string(strerror(e)));
    return false;
  }
  if (got != want) {
    // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as
    // a hint only; a window anywhere else is no use.
    munmap(got, size);
    *why = "cannot map the flash window at " + Hex(address) + ": the kernel placed it elsewhere";
    return false;
  }
  return true;
}

}  // namespace

NorFlash* NorFlash::Current() { return gCurrent; }

// Takes over fd and alias, which the destructor releases. windowAddress_ starts at WindowBase but
// can move later, while layout_.WindowBase stays the physical base that every address given to
// Program, Erase or Read is measured from.
NorFlash::NorFlash(const FlashLayout& layout, int fd, UINT8* alias)
    : layout_(layout), fd_(fd), alias_(alias), mappedSize_(layout.WindowSize), windowAddress_(layout.WindowBase) {
  // One counter for each block of each volume, all zero. CountBlockErases indexes these without a
  // bounds check, so their shape must follow the layout.
  for (const VolumeLayout& v : layout_.Volumes) blockErases_.emplace_back(v.BlockCount(), 0);
  gCurrent = this;
}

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
  // The layout, image size and single-device checks come before any resource is taken, so these
  // returns have nothing to undo.
  if (image != nullptr && image->size() != layout.WindowSize) {
    Fail(error, "the image holds " + std::to_string(image->size()) + " bytes but the window is " +
                    std::to_string(layout.WindowSize) + " bytes long");
    return nullptr;
  }
  if (gCurrent != nullptr) {
    Fail(error, "another flash device is still mapped; only one can exist at a time");
    return nullptr;
  }
  const int fd = memfd_create("varstore-flash", MFD_CLOEXEC);
  if (fd < 0) {
    Fail(error, std::string("memfd_create failed: ") + strerror(errno));
    return nullptr;
  }
  // A new memory file is empty, and touching a mapped page beyond the end of the file would raise
  // SIGBUS, so it gets its full size before it is mapped.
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
  // No object owns fd and the alias yet, so a failure here has to release both by hand.
  if (!MapReadOnlyAt(fd, layout.WindowBase, layout.WindowSize, &why)) {
    Fail(error, why);
    munmap(alias, layout.WindowSize);
    close(fd);
    return nullptr;
  }
  std::unique_ptr<NorFlash> flash(new NorFlash(layout, fd, static_cast<UINT8*>(alias)));
  if (image != nullptr) {
    // The image is taken as it is, volume headers included. Only a blank part gets headers written
    // from the layout.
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

std::unique_ptr<NorFlash> NorFlash::LoadImage(const FlashLayout& layout, const std::string& path,
                                              std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Fail(error, "cannot open the flash image " + path);
    return nullptr;
  }
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<UINT8> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    Fail(error, "cannot read the flash image " + path);
    return nullptr;
  }
  return Build(layout, &image, error);
}

bool NorFlash::MapWindowAt(UINT64 address, std::string* error) {
  if (address == windowAddress_) return true;
  // A range this device holds reserved may overlap the new one: give it up
  // first (all of them that overlap; they are inaccessible anyway).
  for (auto it = reserved_.begin(); it != reserved_.end();) {
    // Both ranges are half open, so neighbours do not count as overlapping. With a size of
    // 0x40000, a range reserved at 0x1000000 ends at 0x1040000 and is kept when the new window
    // starts there.
    if (*it < address + mappedSize_ && address < *it + mappedSize_) {
      munmap(reinterpret_cast<void*>(*it), mappedSize_);
      it = reserved_.erase(it);
    } else {
      ++it;
    }
  }
  std::string why;
  // The new view is mapped before the old one is dropped, so on failure the window still stands at
  // its old address.
  if (!MapReadOnlyAt(fd_, address, mappedSize_, &why)) {
    Fail(error, why);
    return false;
  }
  munmap(reinterpret_cast<void*>(windowAddress_), mappedSize_);
  windowAddress_ = address;
  return true;
}

// Unlike MapWindowAt, this replaces whatever is mapped at the target and keeps the old range
// reserved without access, so a read through a stale window pointer faults instead of finding
// data.
bool NorFlash::MoveWindow(UINT64 address, std::string* error) {
  if (address == windowAddress_) return true;
  if (address % EFI_PAGE_SIZE != 0) {
    Fail(error, "the new window address " + Hex(address) + " is not page aligned");
    return false;
  }
  void* want = reinterpret_cast<void*>(address);
  // MAP_FIXED discards existing mappings in the range, so the caller must have set that address
  // range aside for the window.
  if (mmap(want, mappedSize_, PROT_READ, MAP_SHARED | MAP_FIXED, fd_, 0) == MAP_FAILED) {
    Fail(error, "cannot map the flash window at " + Hex(address) + ": " + strerror(errno));
    return false;
  }
  void* old = reinterpret_cast<void*>(windowAddress_);
  // Mapping over the old view in one call leaves no moment in which the range is free for another
  // mapping to land there. If this fails, the old view is simply unmapped.
  if (mmap(old, mappedSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) == MAP_FAILED) {
    munmap(old, mappedSize_);
  } else {
    // Remembered so that MapWindowAt can give the range up on overlap and the destructor can unmap
    // it.
    reserved_.push_back(windowAddress_);
  }
  windowAddress_ = address;
  return true;
}

EFI_PHYSICAL_ADDRESS NorFlash::VolumeBase(size_t volume) const {
  // A physical address, which does not follow the window when it moves. An index past the last
  // volume makes at() throw.
  return layout_.WindowBase + layout_.Volumes.at(volume).Offset;
}

std::vector<UINT8> NorFlash::Image() const { return std::vector<UINT8>(alias_, alias_ + layout_.WindowSize); }

bool NorFlash::SaveImage(const std::string& path, std::string* error) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(alias_), static_cast<std::streamsize>(layout_.WindowSize));
  // Closing before the test brings out errors that appear only when buffered data is flushed. A
  // failed open also leaves the stream in a failed state, so this one test covers opening, writing
  // and closing.
  out.close();
  if (!out) {
    Fail(error, "cannot write the flash image " + path);
    return false;
  }
  return true;
}

bool NorFlash::InWindow(EFI_PHYSICAL_ADDRESS address, UINT64 length) const {
  // Written with subtractions so that a huge length cannot wrap around. In a window of 0x40000
  // bytes, offset 0x3FFF0 allows a length of 0x10 but not 0x11, and a zero length at the very end
  // still passes.
  return address >= layout_.WindowBase && address - layout_.WindowBase <= layout_.WindowSize &&
         length <= layout_.WindowSize - (address - layout_.WindowBase);
}

std::vector<UINT8> NorFlash::Read(EFI_PHYSICAL_ADDRESS address, UINT64 length) const {
  // A range outside the window gives an empty vector and no violation, which looks the same as a
  // read of zero bytes.
  if (!InWindow(address, length)) return {};
  const UINT8* from = alias_ + (address - layout_.WindowBase);
  return std::vector<UINT8>(from, from + length);
}

void NorFlash::WriteRaw(EFI_PHYSICAL_ADDRESS address, const void* data, UINT64 length) {
  if (!InWindow(address, length)) {
    RecordViolation("raw write of " + std::to_string(length) + " bytes at " + Hex(address) + " leaves the window");
    return;
  }
  // Plain copy with none of the flash rules: it can turn 0 bits into 1, works without power, and
  // leaves the cut countdown, counters, log and ownership checks untouched.
  std::memcpy(alias_ + (address - layout_.WindowBase), data, length);
}

void NorFlash::FillRaw(EFI_PHYSICAL_ADDRESS address, UINT64 length, UINT8 value) {
  if (!InWindow(address, length)) {
    RecordViolation("raw fill of " + std::to_string(length) + " bytes at " + Hex(address) + " leaves the window");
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

void NorFlash::RecordViolation(std::string what) {
  // The live platform gets a prefixed copy, by which the machine can tell it from the platform's
  // own entries. This must come before the text is moved into violations_.
  if (Platform* platform = Platform::Current()) platform->RecordViolation("flash: " + what);
  violations_.push_back(std::move(what));
}

void NorFlash::AddOwnedRange(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  if (!InWindow(base, length)) {
    RecordViolation("owned range " + Hex(base) + " + " + Hex(length) + " leaves the window");
    return;
  }
  // Kept as an offset into the window, the form CheckOwnership compares against.
  owned_.push_back({base - layout_.WindowBase, length});
}

void NorFlash::ClearOwnedRanges() { owned_.clear(); }

// Only records a violation; the caller applies the operation anyway. It relies on the range having
// passed InWindow, since the offset is computed without a check.
void NorFlash::CheckOwnership(const char* what, EFI_PHYSICAL_ADDRESS address, UINT64 length) {
  const UINT64 start = address - layout_.WindowBase;
  const UINT64 end = start + length;
  // With no ranges declared, everything except the volume headers may be changed, and only the
  // first header touched is reported.
  if (owned_.empty()) {
    for (size_t i = 0; i < layout_.Volumes.size(); ++i) {
      const VolumeLayout& v = layout_.Volumes[i];
      const UINT64 headerEnd = v.Offset + std::min<UINT64>(BuildVolumeHeader(v).size(), v.Length());
      if (start < headerEnd && v.Offset < end) {
        RecordViolation(std::string(what) + " of " + std::to_string(length) + " bytes at " + Hex(address) +
                        " touches the header of volume " + std::to_string(i));
        return;
      }
    }
    return;
  }
  // Every byte must lie in some owned range; ranges may overlap or touch.
  UINT64 at = start;
  while (at < end) {
    // Each pass moves to the farthest end of a range that covers the current byte. With owned
    // offsets 0x48 to 0x10000 and 0x10048 to 0x20000, a program of 0x20 bytes at 0xFFF0 reaches
    // 0x10000, where no range covers the next byte, and that address is reported.
    UINT64 reach = at;
    for (const Range& r : owned_) {
      if (r.Offset <= at && at < r.Offset + r.Length) reach = std::max(reach, r.Offset + r.Length);
    }
    // No progress means the byte is not owned. Returning here is also what keeps the loop from
    // running forever.
    if (reach == at) {
      RecordViolation(std::string(what) + " of " + std::to_string(length) + " bytes at " + Hex(address) +
                      " reaches outside the owned ranges, first at " + Hex(layout_.WindowBase + at));
      return;
    }
    at = reach;
  }
}

UINT64 NorFlash::Admit(UINT64 length, bool* powerFails) {
  *powerFails = false;
  // Zero means no cut is armed. Armed with 3, the count goes to 2, then 1, and the third operation
  // brings it to 0, which fails the power and leaves the cut disarmed. Refused and zero-length
  // operations return before reaching this point and are not counted.
  if (cutCountdown_ != 0 && --cutCountdown_ == 0) {
    *powerFails = true;
    powerLost_ = true;
    // The cut may allow more bytes than the operation has; then all of them land, yet the
    // operation still reports failure.
    return std::min(length, cutBytes_);
  }
  return length;
}

void NorFlash::CountBlockErases(UINT64 offset, UINT64 length) {
  const UINT64 end = offset + length;
  for (size_t i = 0; i < layout_.Volumes.size(); ++i) {
    const VolumeLayout& v = layout_.Volumes[i];
    UINT64 blockStart = v.Offset;
    EFI_LBA lba = 0;
    for (const BlockRun& run : v.BlockMap) {
      for (UINT32 b = 0; b < run.NumBlocks; ++b, ++lba, blockStart += run.Length) {
        // Any overlap counts as an erase of the block. With 4 KiB blocks from offset 0, an erase
        // of 0x1800 bytes at 0x1000 counts blocks 1 and 2. The lba keeps rising across the runs of
        // one volume, matching the flat counter list.
        if (blockStart < end && offset < blockStart + run.Length) ++blockErases_[i][lba];
      }
    }
  }
}

UINT64 NorFlash::BlockErases(size_t volume, EFI_LBA lba) const {
  // An unknown volume or block answers 0, the same as a block that was never erased.
  if (volume >= blockErases_.size() || lba >= blockErases_[volume].size()) return 0;
  return blockErases_[volume][lba];
}

void NorFlash::ResetCounters() {
  counters_ = FlashCounters{};
  // Zeroes the counters in place, because the vectors must keep one slot for each block.
  for (auto& perVolume : blockErases_) std::fill(perVolume.begin(), perVolume.end(), 0);
}

void NorFlash::ArmPowerCut(UINT64 nth, UINT64 bytes) {
  // Replaces a cut armed earlier. An nth of 0 arms nothing, since Admit reads 0 as no cut.
  cutCountdown_ = nth;
  cutBytes_ = bytes;
}

void NorFlash::DisarmPowerCut() {
  cutCountdown_ = 0;
  cutBytes_ = 0;
}

EFI_STATUS NorFlash::Program(EFI_PHYSICAL_ADDRESS address, const UINT8* data, UINT64 length, UINT64* applied) {
  if (applied != nullptr) *applied = 0;
  // Once the power has failed, operations are refused before any check, so they add no violation,
  // count or log entry.
  if (powerLost_) return EFI_DEVICE_ERROR;
  if (!InWindow(address, length) || (data == nullptr && length != 0)) {
    RecordViolation("program of " + std::to_string(length) + " bytes at " + Hex(address) + " is not inside the window");
    return EFI_INVALID_PARAMETER;
  }
  if (length == 0) return EFI_SUCCESS;
  CheckOwnership("program", address, length);
  UINT8* target = alias_ + (address - layout_.WindowBase);
  for (UINT64 i = 0; i < length; ++i) {
    // Finds bits that are 1 in the source but already 0 in the flash. For flash 0xF0 and source
    // 0x1F this gives 0x0F, a violation, and the AND below leaves 0x10. The whole source is
    // checked even if a cut will stop earlier, and only the first bad byte is reported.
    if ((data[i] & ~target[i]) != 0) {
      RecordViolation("program would set a bit at " + Hex(address + i) + " (flash " + Hex(target[i]) + ", source " +
                      Hex(data[i]) + ")");
      break;
    }
  }
  bool powerFails = false;
  const UINT64 count = Admit(length, &powerFails);
  for (UINT64 i = 0; i < count; ++i) target[i] &= data[i];
  ++counters_.Operations;
  ++counters_.Programs;
  counters_.BytesProgrammed += count;
  // The log keeps the requested length and the full source next to the count that landed, so a
  // replay can apply the operation whole even if it was cut here.
  operations_.push_back({FlashOperationKind::Program, address, length, count, powerFails,
                         std::vector<UINT8>(data, data + length)});
  if (applied != nullptr) *applied = count;
  return powerFails ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS NorFlash::Erase(EFI_PHYSICAL_ADDRESS address, UINT64 length, UINT64* applied) {
  if (applied != nullptr) *applied = 0;
  if (powerLost_) return EFI_DEVICE_ERROR;
  if (!InWindow(address, length)) {
    RecordViolation("erase of " + std::to_string(length) + " bytes at " + Hex(address) + " is not inside the window");
    return EFI_INVALID_PARAMETER;
  }
  if (length == 0) return EFI_SUCCESS;
  CheckOwnership("erase", address, length);
  bool powerFails = false;
  const UINT64 count = Admit(length, &powerFails);
  const UINT64 offset = address - layout_.WindowBase;
  // A cut erase leaves its first count bytes at 0xFF and the rest with their old contents.
  std::memset(alias_ + offset, 0xFF, count);
  // A cut can admit zero bytes. An empty range in the middle of a block would still pass the
  // overlap test and be counted as an erase, so it is skipped.
  if (count != 0) CountBlockErases(offset, count);
  ++counters_.Operations;
  ++counters_.Erases;
  counters_.BytesErased += count;
  operations_.push_back({FlashOperationKind::Erase, address, length, count, powerFails, {}});
  if (applied != nullptr) *applied = count;
  return powerFails ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

}  // namespace sim
