/*
 * Acts as a small driver that writes down what its entry point finds, so that tests can compare it
 * with what the simulated platform was meant to offer. ProbeEntry goes from the system table to
 * the HOB list, the protocols, the firmware volume blocks and the memory space, and stores the
 * results in gProbe. It then runs the test's action or returns the preset answer. gProbeImage
 * plays the driver's own static data: ResetProbeImage zeroes it, while gProbe keeps its contents
 * until ClearProbe or the next entry replaces them.
 */
#include "tests/sim/probe_driver.h"

#include <cstring>

namespace machinetest {

ProbeRecord gProbe;
ProbeImage gProbeImage;

namespace {

// Bounds the walk in case a list has no end marker.
constexpr size_t kMaxHobs = 4096;

// Builds little-endian values byte by byte, so the pointer may have any alignment: bytes 34 12
// give 0x1234.
UINT16 Read16(const UINT8* p) { return static_cast<UINT16>(p[0] | (p[1] << 8)); }
UINT32 Read32(const UINT8* p) {
  UINT32 v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
UINT64 Read64(const UINT8* p) {
  UINT64 v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The configuration table entry of `guid`, read the way a driver reads it.
VOID* FindTable(EFI_SYSTEM_TABLE* st, const EFI_GUID& guid) {
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (SameGuid(st->ConfigurationTable[i].VendorGuid, guid)) return st->ConfigurationTable[i].VendorTable;
  }
  return nullptr;
}

// Reads the 8-byte header by offset, type at 0 and length at 2. A length below 8 stops the walk:
// it could not cover the header, and 0 would never advance.
void WalkHobs(const UINT8* hob) {
  for (size_t n = 0; n < kMaxHobs; ++n) {
    const UINT16 type = Read16(hob);
    const UINT16 length = Read16(hob + 2);
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < 8) return;
    SeenHob seen;
    seen.Type = type;
    seen.Length = length;
    const UINT8* body = hob + 8;
    // The length includes the header. A GUID HOB of 96 bytes leaves 88 here and 72 after its
    // 16-byte name, just enough for a flash map with one entry.
    size_t bodyLength = length - 8u;
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && bodyLength >= sizeof(EFI_GUID)) {
      std::memcpy(&seen.Name, body, sizeof(EFI_GUID));
      body += sizeof(EFI_GUID);
      bodyLength -= sizeof(EFI_GUID);
    }
    seen.Data.assign(body, body + bodyLength);
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && SameGuid(seen.Name, FLASH_MAP_HOB_GUID)) {
      SeenRecord record;
      record.DataLength = bodyLength;
      // The fields read here end at byte 24, where the first entry starts.
      if (bodyLength >= 24) {
        record.AreaType = body[3];
        record.EntryCount = Read32(body + 20);
      }
      // One entry takes 48 bytes, the last 8 of them the mirror address at offset 40, hence 24 +
      // 48 = 72. A shorter record is still stored, without an entry.
      if (bodyLength >= 72) {
        record.HasFirstEntry = true;
        record.AreaBase = Read64(body + 24 + 8);
        record.AreaLength = Read64(body + 24 + 16);
        record.MirrorAddress = Read64(body + 24 + 40);
      }
      gProbe.FlashMap.push_back(record);
    }
    gProbe.Hobs.push_back(std::move(seen));
    hob += length;
  }
}

bool Locate(EFI_BOOT_SERVICES* bs, const EFI_GUID& guid, VOID** interface) {
  *interface = nullptr;
  return bs->LocateProtocol(&guid, nullptr, interface) == EFI_SUCCESS && *interface != nullptr;
}

}  // namespace

// Clears the image's data as loading it afresh would. The count of resets lives in gProbe and so
// survives this.
void ResetProbeImage() {
  std::memset(&gProbeImage, 0, sizeof gProbeImage);
  ++gProbe.Resets;
}

// Also drops the test's action, its answer and the counts, so these have to be set after this
// call.
void ClearProbe() { gProbe = ProbeRecord{}; }

EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  ++gProbe.Entries;
  // Has to be worked out before the next two lines mark the image as used. A second entry without
  // ResetProbeImage in between gives false.
  gProbe.FreshImage = !gProbeImage.Started && gProbeImage.Marker == 0;
  gProbeImage.Started = true;
  gProbeImage.Marker = 0x5EED;

  gProbe.ImageHandle = ImageHandle;
  gProbe.SystemTable = SystemTable;
  // Only the findings of the previous entry are dropped; the counts, the action and the answer
  // stay.
  gProbe.Hobs.clear();
  gProbe.FlashMap.clear();
  gProbe.MirrorCopy.clear();
  gProbe.Fvbs.clear();
  gProbe.FlashWindowSpace.reset();
  EFI_BOOT_SERVICES* bs = SystemTable->BootServices;
  gProbe.BootServices = bs;
  gProbe.RuntimeServices = SystemTable->RuntimeServices;

  gProbe.HobList = static_cast<const UINT8*>(FindTable(SystemTable, EFI_HOB_LIST_GUID));
  if (gProbe.HobList != nullptr) WalkHobs(gProbe.HobList);
  for (const SeenRecord& record : gProbe.FlashMap) {
    if (record.HasFirstEntry && record.AreaBase == FLASH_WINDOW_BASE) {
      // If several records describe the flash window, the last one decides, and a zero mirror
      // address leaves the copy empty.
      gProbe.MirrorCopy.clear();
      if (record.MirrorAddress != 0) {
        const auto* mirror = reinterpret_cast<const UINT8*>(record.MirrorAddress);
        // Copies the bytes now, so a test can compare them even if the mirror changes later.
        gProbe.MirrorCopy.assign(mirror, mirror + record.AreaLength);
      }
    }
  }

  VOID* interface = nullptr;
  gProbe.ForwardingFound = Locate(bs, FORWARDING_VARIABLE_PROTOCOL_GUID, &interface);
  gProbe.PerformanceFound = Locate(bs, PERFORMANCE_PROTOCOL_GUID, &interface);
  gProbe.PolicyFound = Locate(bs, POLICY_PROVIDER_PROTOCOL_GUID, &interface);
  gProbe.ResetHandlerFound = Locate(bs, STORE_RESET_HANDLER_PROTOCOL_GUID, &interface);

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (bs->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, nullptr, &count, &handles) ==
      EFI_SUCCESS) {
    for (UINTN i = 0; i < count; ++i) {
      SeenFvb seen;
      VOID* fvb = nullptr;
      VOID* extension = nullptr;
      // A handle that fails here is still added to the list, with the address fields left at their
      // defaults.
      if (bs->HandleProtocol(handles[i], &EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, &fvb) == EFI_SUCCESS) {
        auto* protocol = static_cast<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL*>(fvb);
        seen.AddressStatus = protocol->GetPhysicalAddress(protocol, &seen.Address);
      }
      seen.HasExtension = bs->HandleProtocol(handles[i], &FVB_EXTENSION_PROTOCOL_GUID, &extension) == EFI_SUCCESS;
      gProbe.Fvbs.push_back(seen);
    }
    // The handle buffer belongs to the caller, who has to free it.
    bs->FreePool(handles);
  }

  auto* dxe = static_cast<EFI_DXE_SERVICES*>(FindTable(SystemTable, DXE_SERVICES_TABLE_GUID));
  gProbe.DxeFound = dxe != nullptr;
  if (dxe != nullptr) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor{};
    // Stored only on success, so an empty FlashWindowSpace means no services table or no
    // descriptor.
    if (dxe->GetMemorySpaceDescriptor(FLASH_WINDOW_BASE, &descriptor) == EFI_SUCCESS) {
      gProbe.FlashWindowSpace = descriptor;
    }
  }

  // Comes last, so the action sees a complete record. Its status replaces the preset answer.
  if (gProbe.Action) return gProbe.Action(ImageHandle, SystemTable);
  return gProbe.Answer;
}

}  // namespace machinetest
