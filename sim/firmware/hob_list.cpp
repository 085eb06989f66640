#include "sim/firmware/hob_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/firmware/memory.h"
#include "sim/firmware/platform.h"

namespace sim {

namespace {

// The handoff information table, the first HOB of every list.
constexpr UINT16 kHandoffLength = 56;
constexpr size_t kHandoffEndOfListOffset = 48;  // EfiEndOfHobList, from the HOB start
constexpr UINT32 kHandoffVersion = 9;

void Put16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put64(std::vector<uint8_t>& out, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void AppendHob(std::vector<uint8_t>& list, UINT16 type, const uint8_t* body, size_t size) {
  size_t length = (8 + size + 7) & ~size_t{7};
  if (length > 0xFFF8) {
    std::fprintf(stderr, "sim: a HOB of %zu bytes does not fit its 16-bit length\n", length);
    std::abort();
  }
  size_t at = list.size();
  list.resize(at + length, 0);
  Put16(list, at, type);
  Put16(list, at + 2, static_cast<uint16_t>(length));
  if (size) std::memcpy(&list[at + 8], body, size);
}

}  // namespace

HobListBuilder::HobListBuilder() {
  std::vector<uint8_t> handoff(kHandoffLength - 8, 0);
  Put32(handoff, 0, kHandoffVersion);  // Version; BootMode 0 (full configuration)
  AppendHob(bytes_, EFI_HOB_TYPE_HANDOFF, handoff.data(), handoff.size());
}

HobListBuilder& HobListBuilder::AddGuidHob(const EFI_GUID& name, const void* data, size_t size) {
  std::vector<uint8_t> body(sizeof(EFI_GUID) + size);
  std::memcpy(body.data(), &name, sizeof(EFI_GUID));
  if (size) std::memcpy(body.data() + sizeof(EFI_GUID), data, size);
  AppendHob(bytes_, EFI_HOB_TYPE_GUID_EXTENSION, body.data(), body.size());
  return *this;
}

HobListBuilder& HobListBuilder::AddGuidHob(const EFI_GUID& name, const std::vector<uint8_t>& data) {
  return AddGuidHob(name, data.data(), data.size());
}

HobListBuilder& HobListBuilder::AddHob(UINT16 type, const std::vector<uint8_t>& body) {
  AppendHob(bytes_, type, body.data(), body.size());
  return *this;
}

std::vector<uint8_t> HobListBuilder::FlashMapRecordData(const FlashMapRecord& record) {
  std::vector<uint8_t> data(kFlashMapRecordHeaderBytes + record.Entries.size() * kFlashMapEntryBytes);
  // Filler where the driver reads nothing: distinct non-zero bytes, so a read
  // at a wrong offset gives a value no test expects.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + (i % 0x40));
  data[3] = record.AreaType;
  Put32(data, 20, record.EntryCount.value_or(static_cast<UINT32>(record.Entries.size())));
  for (size_t i = 0; i < record.Entries.size(); ++i) {
    size_t at = kFlashMapRecordHeaderBytes + i * kFlashMapEntryBytes;
    Put64(data, at + 8, record.Entries[i].AreaBase);
    Put64(data, at + 16, record.Entries[i].AreaLength);
    Put64(data, at + 40, record.Entries[i].MirrorAddress);
  }
  if (record.DataLength && *record.DataLength < data.size()) data.resize(*record.DataLength);
  return data;
}

HobListBuilder& HobListBuilder::AddFlashMapRecord(const FlashMapRecord& record) {
  return AddGuidHob(FLASH_MAP_HOB_GUID, FlashMapRecordData(record));
}

std::vector<uint8_t> HobListBuilder::Bytes() const {
  std::vector<uint8_t> list = bytes_;
  AppendHob(list, EFI_HOB_TYPE_END_OF_HOB_LIST, nullptr, 0);
  return list;
}

void* HobListBuilder::Install(Platform& platform) const {
  std::vector<uint8_t> list = Bytes();
  void* memory = nullptr;
  if (EFI_ERROR(platform.Memory().AllocatePool(EfiBootServicesData, list.size(), Owner::kFirmware, &memory))) {
    platform.RecordViolation("the platform ran out of boot-services memory for its HOB list");
    return nullptr;
  }
  uint64_t end = reinterpret_cast<uintptr_t>(memory) + list.size() - 8;
  Put64(list, kHandoffEndOfListOffset, end);  // the handoff HOB is the first one
  std::memcpy(memory, list.data(), list.size());
  platform.InstallConfigurationTable(EFI_HOB_LIST_GUID, memory);
  return memory;
}

}  // namespace sim
