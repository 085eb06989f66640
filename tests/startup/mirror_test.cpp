// The FlashMirror: MainStore's copy lies where every other copy of a flash
// byte lies, MirrorBase + (address - FLASH_WINDOW_BASE), and the mirror is
// used when it holds MainStore.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/protocols.h"
#include "sim/firmware/hob_list.h"
#include "sim/firmware/memory.h"
#include "sim/firmware/virtual_address_switch.h"
#include "tests/startup/discovery_bench.h"

using boottest::BootBench;
using boottest::NV_ATTRIBUTES;
using boottest::Text;
using discoverytest::OneEntry;
using discoverytest::W;
using storetest::Record;
using storetest::TestGuid;

namespace {

// Installs the boot's HOB list afresh as the machine builds it, but with
// Address as the MirrorAddress of the record that carries the mirror: what a
// platform whose flash map names something else than its copy hands over.
void AnnounceMirrorAt(sim::Machine &Machine, UINT64 Address) {
  sim::HobListBuilder builder;
  for (sim::FlashMapRecordSpec spec : Machine.Description().FlashMapRecords()) {
    if (spec.CarriesMirror) spec.Record.Entries[0].MirrorAddress = Address;
    builder.AddFlashMapRecord(spec.Record);
  }
  builder.Install(*Machine.Firmware());
}

}  // namespace

TEST(SetUpFlashMirror, PlacesMainStoreAtItsWindowOffsetWhenBothAreasAreCopied) {
  constexpr UINT64 M = 0x40000000;
  struct Case {
    const char *Name;
    UINT64 Candidate;
    UINT64 Window;
    UINT64 Main;
    UINT64 Backup;
    UINT64 Length;
    UINT64 MirrorStore;  // 0: no mirror
  };
  const Case cases[] = {
      {"RightBehindTheVolumeHeader", M, 0x40000, W + 72, W + 0x10048, 0xFFB8, M + 72},
      // Beyond the window's first page, where an offset within the page would
      // point at the wrong bytes.
      {"InALaterPage", M, 0x40000, W + 0x5000, W + 0x20000, 0x8000, M + 0x5000},
      {"BothAreasEndAtTheWindowsEnd", M, 0x40000, W + 0x30000, W + 0x38000, 0x8000, M + 0x30000},
      {"MainBeyondTheCopiedWindow", M, 0x20000, W + 0x30000, W + 0x1000, 0x8000, 0},
      // The mirror serves MainStore whatever it holds of BackupArea, whose
      // bytes are then kept out of it.
      {"BackupBeyondTheCopiedWindow", M, 0x20000, W + 0x1000, W + 0x1C000, 0x8000, M + 0x1000},
      {"MainBelowTheWindow", M, 0x40000, W - 0x10000, W + 0x1000, 0x8000, 0},
      {"NoCandidate", 0, 0x40000, W + 72, W + 0x10048, 0xFFB8, 0},
      {"CopyRunningPastTheAddressSpace", 0xFFFFFFFFFFFF0000ull, 0x40000, W + 72, W + 0x10048, 0xFFB8, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    DriverState state{};
    state.NvBase = c.Main;
    state.BackupBase = c.Backup;
    state.NvAreaLength = c.Length;
    state.MirrorBase = state.MirrorStore = 0xBAD;
    const FlashDiscovery discovery = {c.Candidate, c.Window};
    SetUpFlashMirror(&state, &discovery);
    EXPECT_EQ(c.MirrorStore, state.MirrorStore);
    EXPECT_EQ(c.MirrorStore != 0 ? c.Candidate : 0, state.MirrorBase);
  }
}

TEST(StartVariableServices, MainStoreBeyondTheWindowsFirstPage_IsServedThroughTheMirror) {
  // MainStore starts a page into the window: a copy placed by the offset
  // within the page would be the volume header's copy, and no lookup would
  // ever find a record.
  sim::MachineDescription description = boottest::Description(true);
  description.VariableBase = W + 0x1000;
  description.VariableLength = 0xF000;
  BootBench bench(description);
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  const UINT64 mirror = bench.machine->Mirror()->Address();
  ASSERT_NE(nullptr, gModule.State);
  EXPECT_EQ(mirror, gModule.State->MirrorBase);
  EXPECT_EQ(mirror + 0x1000, gModule.State->MirrorStore);

  const EFI_GUID guid = TestGuid(1);
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Mirrored", guid, NV_ATTRIBUTES, Text("one")));
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Mirrored", guid, NV_ATTRIBUTES, Text("two")));
  EXPECT_EQ(Text("two"), bench.Get(u"Mirrored", guid));
  EXPECT_TRUE(bench.Listed(u"Mirrored", guid));
  std::string difference;
  EXPECT_TRUE(bench.machine->Mirror()->MatchesFlash(bench.MainBase(), bench.AreaLength(), &difference)) << difference;
  EXPECT_TRUE(bench.machine->Mirror()->MatchesFlash(bench.BackupBase(), bench.AreaLength(), &difference)) << difference;

  // After a reboot the value is read back through a fresh mirror.
  bench.PowerCycle();
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  EXPECT_EQ(Text("two"), bench.Get(u"Mirrored", guid));
}

TEST(StartVariableServices, MirrorNotHoldingBothAreas_IsNotUsed) {
  // The last record at the window base announces a mirror of only the first
  // 32 KiB, which holds MainStore's start but not BackupArea.
  sim::MachineDescription description = boottest::Description(true);
  sim::FlashMapRecordSpec shortCopy = OneEntry(0x33, W, 0x8000);
  shortCopy.CarriesMirror = true;
  description.RecordsAfter = {shortCopy};
  BootBench bench(description);
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_NE(nullptr, gModule.State);
  EXPECT_EQ(0u, gModule.State->MirrorBase);
  EXPECT_EQ(0u, gModule.State->MirrorStore);

  sim::FlashMirror &mirror = *bench.machine->Mirror();
  const std::vector<UINT8> before(mirror.Bytes(), mirror.Bytes() + mirror.Size());
  const EFI_GUID guid = TestGuid(2);
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"FlashOnly", guid, NV_ATTRIBUTES, Text("value")));
  EXPECT_EQ(Text("value"), bench.Get(u"FlashOnly", guid));
  EXPECT_EQ(before, std::vector<UINT8>(mirror.Bytes(), mirror.Bytes() + mirror.Size()))
      << "a mirror the driver does not use is never written";
}

TEST(StartVariableServices, MirrorAddressZero_LeavesNoMirror) {
  sim::MachineDescription description = boottest::Description(true);
  description.RecordsAfter = {OneEntry(0x33, W, 0x40000, 0)};
  BootBench bench(description);
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_NE(nullptr, gModule.State);
  EXPECT_EQ(0u, gModule.State->MirrorBase);
  EXPECT_EQ(0u, gModule.State->MirrorStore);
  const EFI_GUID guid = TestGuid(3);
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Var", guid, NV_ATTRIBUTES, Text("x")));
  EXPECT_EQ(Text("x"), bench.Get(u"Var", guid));
}

TEST(StartVariableServices, MirrorThatIsNoCopyOfTheFlash_IsNotUsedAndNoVariableIsLost) {
  // MainStore holds A and B. Each platform names a mirror that is not a copy
  // of it: the start-up reads flash instead, so the append point lies behind
  // B, and nothing the driver does writes into the named memory.
  struct Case {
    const char *Name;
    // Run before the entry, with B's offset and end within MainStore.
    std::function<void(sim::Machine &, UINT64 BAt, UINT64 BEnd)> Misname;
  };
  const Case cases[] = {
      {"a stale copy, taken before B was written",
       [](sim::Machine &m, UINT64 BAt, UINT64 BEnd) {
         std::memset(m.Mirror()->At(m.NvBase() + BAt), 0xFF, BEnd - BAt);
       }},
      {"an address nothing backs",
       [](sim::Machine &m, UINT64, UINT64) {
         AnnounceMirrorAt(m, m.Firmware()->VirtualSwitch().ReserveRange(0x40000));
       }},
      {"the flash window itself", [](sim::Machine &m, UINT64, UINT64) { AnnounceMirrorAt(m, W); }},
      {"the copy one page off",
       [](sim::Machine &m, UINT64, UINT64) { AnnounceMirrorAt(m, m.Mirror()->Address() + 0x1000); }},
  };
  const EFI_GUID guid = TestGuid(4);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    BootBench bench;
    boottest::Bytes image(bench.AreaLength());
    storetest::StoreBuilder builder(image.data(), image.size());
    builder.Header();
    builder.Add(Record(u"A", guid, "aaaa"));
    const UINT64 bAt = builder.Offset();
    builder.Add(Record(u"B", guid, "bbbb"));
    const UINT64 bEnd = builder.Offset();
    bench.Flash().WriteRaw(bench.MainBase(), image.data(), image.size());
    bench.FormatArea(bench.BackupBase());
    const std::function<void(sim::Machine &, UINT64, UINT64)> misname = c.Misname;
    bench.Edit().BeforeEntry = [misname, bAt, bEnd](sim::Machine &m) { misname(m, bAt, bEnd); };

    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    ASSERT_NE(nullptr, gModule.State);
    EXPECT_EQ(0u, gModule.State->MirrorBase);
    EXPECT_EQ(0u, gModule.State->MirrorStore);
    EXPECT_EQ(bEnd, gModule.State->NvLastOffset);
    EXPECT_EQ(Text("aaaa"), bench.Get(u"A", guid));
    EXPECT_EQ(Text("bbbb"), bench.Get(u"B", guid));
    EXPECT_EQ(EFI_SUCCESS, bench.Set(u"C", guid, NV_ATTRIBUTES, Text("cccc")));
    EXPECT_EQ(Text("cccc"), bench.Get(u"C", guid));

    // The next boot, on a platform whose mirror is right, finds all three.
    bench.PowerCycle();
    bench.Edit().BeforeEntry = nullptr;
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    EXPECT_EQ(Text("aaaa"), bench.Get(u"A", guid));
    EXPECT_EQ(Text("bbbb"), bench.Get(u"B", guid));
    EXPECT_EQ(Text("cccc"), bench.Get(u"C", guid));
  }
}

TEST(StartVariableServices, MirrorShorterThanTheWindowItClaims_GetsNoCopyOfBackupArea) {
  // The platform copied only the window's first 64 KiB, which hold MainStore,
  // into a buffer followed by memory of its own, but its record claims the
  // whole window. The start-up reclaims a nearly full MainStore through
  // BackupArea, whose copy would land behind the buffer.
  constexpr UINT64 kCopied = 0x10000;
  constexpr UINT64 kBuffer = 0x20000;
  constexpr UINT8 kOther = 0xA5;
  BootBench bench;
  const UINT64 length = bench.AreaLength();
  boottest::Bytes image(length);
  storetest::StoreBuilder builder(image.data(), image.size());
  builder.Header();
  const EFI_GUID guid = TestGuid(5);
  while (length - builder.Offset() >= 2048 + 1100) {
    builder.Add(Record(u"Filler", guid, std::string(1000, 'f')).WithState(0x7C));
  }
  builder.Add(Record(u"Filler", guid, std::string(1000, 'F')));
  bench.Flash().WriteRaw(bench.MainBase(), image.data(), image.size());
  bench.FormatArea(bench.BackupBase());
  UINT8 *buffer = nullptr;
  bench.Edit().BeforeEntry = [&buffer](sim::Machine &m) {
    buffer = static_cast<UINT8 *>(m.Firmware()->AllocatePages(EfiBootServicesData, kBuffer / 4096));
    ASSERT_NE(nullptr, buffer);
    std::memcpy(buffer, m.Mirror()->Bytes(), kCopied);
    std::memset(buffer + kCopied, kOther, kBuffer - kCopied);
    AnnounceMirrorAt(m, reinterpret_cast<UINT64>(buffer));
  };

  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_NE(nullptr, buffer);
  ASSERT_NE(nullptr, gModule.State);
  // MainStore is still served through the copy, which the reclaim kept in
  // step with flash.
  EXPECT_EQ(reinterpret_cast<UINT64>(buffer), gModule.State->MirrorBase);
  EXPECT_EQ(0, std::memcmp(buffer + (bench.MainBase() - W), bench.Main().data(), length));
  EXPECT_LT(gModule.State->NvLastOffset, length / 2) << "the start-up reclaimed MainStore";
  EXPECT_EQ(Text(std::string(1000, 'F')), bench.Get(u"Filler", guid));
  for (UINT64 i = kCopied; i < kBuffer; ++i) {
    ASSERT_EQ(kOther, buffer[i]) << "the platform's memory behind the copy was written at offset " << i;
  }
}

namespace {

// MainStore holding these records, behind a header of these flags.
boottest::Bytes AreaWith(UINT64 Length, const std::vector<storetest::RecordSpec> &Records, UINT8 Flags = 0xFE) {
  boottest::Bytes image(Length);
  storetest::StoreBuilder builder(image.data(), image.size());
  storetest::StoreHeaderSpec header;
  header.Flags = Flags;
  builder.Header(header);
  for (const storetest::RecordSpec &r : Records) builder.Add(r);
  return image;
}

// Retired 1000-byte copies of Filler up to where fewer than 2048 + 1100
// bytes are left, then its live copy: a store the start-up reclaims.
std::vector<storetest::RecordSpec> NearlyFull(UINT64 Length, const EFI_GUID &Guid) {
  const storetest::RecordSpec retired = Record(u"Filler", Guid, std::string(1000, 'f')).WithState(0x7C);
  std::vector<storetest::RecordSpec> records;
  for (UINT64 used = 16; Length - used >= 2048 + 1100; used += storetest::EncodedLength(retired)) {
    records.push_back(retired);
  }
  records.push_back(Record(u"Filler", Guid, std::string(1000, 'F')));
  return records;
}

size_t Reclaims(const BootBench &Bench) {
  size_t n = 0;
  for (const std::string &entry : Bench.Measurements()) n += entry == "begin RECLAIM" ? 1 : 0;
  return n;
}

}  // namespace

TEST(StartVariableServices, StaleBackupAreaCopy_IsNeverReadNorWrittenOver) {
  // The start-up compares BackupArea's copy in the mirror with flash only
  // right before BackupArea first changes. Each case changes BackupArea (or
  // rebuilds MainStore from it) during the start-up. With a copy that holds
  // another store than flash (taken before BackupArea was last written), the
  // outcome must be what flash alone gives, and no byte of the mirror outside
  // MainStore's copy may change; with a true copy, the copy follows flash.
  const EFI_GUID guid = TestGuid(6);
  const std::string last(1000, 'F');
  struct Case {
    const char *Name;
    std::function<void(BootBench &)> Put;
    // Holds after the start-up, and again after a reboot on a true mirror.
    std::function<void(BootBench &)> Expect;
  };
  const Case cases[] = {
      {"a reclaim of a nearly full MainStore",
       [&](BootBench &b) {
         const boottest::Bytes main = AreaWith(b.AreaLength(), NearlyFull(b.AreaLength(), guid));
         b.Flash().WriteRaw(b.MainBase(), main.data(), main.size());
         b.FormatArea(b.BackupBase());
       },
       [&](BootBench &b) {
         EXPECT_LT(gModule.State->NvLastOffset, b.AreaLength() / 2) << "MainStore was reclaimed";
         EXPECT_EQ(Text(last), b.Get(u"Filler", guid));
       }},
      {"a rebuild of MainStore from BackupArea",
       [&](BootBench &b) {
         const boottest::Bytes unfinished = AreaWith(b.AreaLength(), {Record(u"Torn", guid, "tttt")}, 0xFF);
         b.Flash().WriteRaw(b.MainBase(), unfinished.data(), unfinished.size());
         const boottest::Bytes backup =
             AreaWith(b.AreaLength(), {Record(u"A", guid, "aaaa"), Record(u"B", guid, "bbbb")});
         b.Flash().WriteRaw(b.BackupBase(), backup.data(), backup.size());
       },
       [&](BootBench &b) {
         EXPECT_EQ(Text("aaaa"), b.Get(u"A", guid));
         EXPECT_EQ(Text("bbbb"), b.Get(u"B", guid));
         EXPECT_EQ(EFI_NOT_FOUND, b.GetStatus(u"Stale", guid));
         EXPECT_EQ(EFI_NOT_FOUND, b.GetStatus(u"Torn", guid));
       }},
      {"the wipe of a store whose first record place is not erased",
       [&](BootBench &b) {
         boottest::Bytes main = AreaWith(b.AreaLength(), {});
         main[16] = 0x00;
         b.Flash().WriteRaw(b.MainBase(), main.data(), main.size());
         const boottest::Bytes backup = AreaWith(b.AreaLength(), {Record(u"Old", guid, "oooo")});
         b.Flash().WriteRaw(b.BackupBase(), backup.data(), backup.size());
       },
       [&](BootBench &b) {
         EXPECT_EQ(AreaWith(b.AreaLength(), {}), b.Flash().Read(b.BackupBase(), b.AreaLength()));
         EXPECT_EQ(EFI_NOT_FOUND, b.GetStatus(u"Old", guid));
       }},
      {"the repair of an erased Size in both headers",
       [&](BootBench &b) {
         boottest::Bytes main = AreaWith(b.AreaLength(), {Record(u"A", guid, "aaaa")});
         std::memset(main.data() + 4, 0xFF, 4);
         b.Flash().WriteRaw(b.MainBase(), main.data(), main.size());
         b.FormatArea(b.BackupBase());
         const UINT8 erased[4] = {0xFF, 0xFF, 0xFF, 0xFF};
         b.Flash().WriteRaw(b.BackupBase() + 4, erased, sizeof(erased));
       },
       [&](BootBench &b) {
         EXPECT_EQ(b.AreaLength(), ReadUnaligned32(b.Flash().Read(b.MainBase() + 4, 4).data()));
         EXPECT_EQ(b.AreaLength(), ReadUnaligned32(b.Flash().Read(b.BackupBase() + 4, 4).data()));
         EXPECT_EQ(Text("aaaa"), b.Get(u"A", guid));
       }},
      {"the scrub of a superseded zero-fill variable in BackupArea",
       [&](BootBench &b) {
         const storetest::RecordSpec old = Record(u"Secret", ZERO_FILL_GUID_A, "old secret");
         const boottest::Bytes main =
             AreaWith(b.AreaLength(), {Record(u"Secret", ZERO_FILL_GUID_A, "old secret").WithState(0x7C),
                                       Record(u"Secret", ZERO_FILL_GUID_A, "new secret")});
         b.Flash().WriteRaw(b.MainBase(), main.data(), main.size());
         const boottest::Bytes backup = AreaWith(b.AreaLength(), {old});
         b.Flash().WriteRaw(b.BackupBase(), backup.data(), backup.size());
       },
       [&](BootBench &b) {
         EXPECT_EQ(Text("new secret"), b.Get(u"Secret", ZERO_FILL_GUID_A));
         const boottest::Bytes backup = b.Flash().Read(b.BackupBase(), b.AreaLength());
         const std::string secret = "old secret";
         EXPECT_EQ(backup.end(), std::search(backup.begin(), backup.end(), secret.begin(), secret.end()))
             << "the old secret is still in BackupArea";
       }},
  };
  for (const Case &c : cases) {
    for (const bool stale : {true, false}) {
      SCOPED_TRACE(std::string(c.Name) + (stale ? ", stale copy" : ", true copy"));
      BootBench bench;
      c.Put(bench);
      const UINT64 length = bench.AreaLength();
      const UINT64 backupBase = bench.BackupBase();
      std::vector<UINT8> before;
      bench.Edit().BeforeEntry = [&](sim::Machine &m) {
        sim::FlashMirror &mirror = *m.Mirror();
        if (stale) {
          const boottest::Bytes copy = AreaWith(length, {Record(u"Stale", guid, "ssss")});
          std::memcpy(mirror.At(backupBase), copy.data(), copy.size());
        }
        before.assign(mirror.Bytes(), mirror.Bytes() + mirror.Size());
      };

      ASSERT_EQ(EFI_SUCCESS, bench.Boot());
      ASSERT_NE(nullptr, gModule.State);
      sim::FlashMirror &mirror = *bench.machine->Mirror();
      ASSERT_EQ(mirror.Address(), gModule.State->MirrorBase) << "MainStore is still served through the mirror";
      c.Expect(bench);
      std::string difference;
      EXPECT_TRUE(mirror.MatchesFlash(bench.MainBase(), length, &difference)) << difference;
      if (stale) {
        const UINT64 mainCopy = bench.MainBase() - W;
        for (UINT64 i = 0; i < mirror.Size(); ++i) {
          if (i >= mainCopy && i < mainCopy + length) continue;
          ASSERT_EQ(before[i], mirror.Bytes()[i]) << "the mirror outside MainStore's copy was written at offset " << i;
        }
      } else {
        EXPECT_TRUE(mirror.MatchesFlash(backupBase, length, &difference)) << difference;
      }

      // Flash alone holds the outcome: a reboot on a true mirror finds it.
      bench.PowerCycle();
      bench.Edit().BeforeEntry = nullptr;
      ASSERT_EQ(EFI_SUCCESS, bench.Boot());
      c.Expect(bench);
    }
  }
}

TEST(StartVariableServices, FreeCheckWithAMirror_DecidesAsTheScanWithout) {
  // The comparison of MainStore's copy with flash also finds where its free
  // space begins to be erased, and the Free Check answers from that. Its
  // answer must be the scan's: one dirty byte anywhere in the free space
  // makes exactly one reclaim, with the mirror and without; a reclaim before
  // the Free Check (a nearly full store) changes the free space, and must not
  // be followed by a second.
  const EFI_GUID guid = TestGuid(7);
  const std::vector<storetest::RecordSpec> records = {Record(u"A", guid, "aaaa"), Record(u"B", guid, "bbbb")};
  UINT64 end = 16;
  for (const storetest::RecordSpec &r : records) end += storetest::EncodedLength(r);
  for (const bool withMirror : {true, false}) {
    const UINT64 length = BootBench(boottest::Description(withMirror)).AreaLength();
    struct Case {
      std::string Name;
      std::optional<UINT64> Dirty;  // the offset of a byte not 0xFF in the free space
      size_t Reclaims;
    };
    const Case cases[] = {
        {"clean free space", std::nullopt, 0},     {"dirty at the append point", end, 1},
        {"dirty right behind it", end + 1, 1},     {"dirty a word on", end + 8, 1},
        {"dirty in the middle", length / 2, 1},    {"dirty 32 bytes from the end", length - 32, 1},
        {"dirty at the last byte", length - 1, 1},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.Name + (withMirror ? ", with a mirror" : ", without"));
      BootBench bench(boottest::Description(withMirror));
      boottest::Bytes main = AreaWith(length, records);
      if (c.Dirty) main[*c.Dirty] = 0xF7;
      bench.Flash().WriteRaw(bench.MainBase(), main.data(), main.size());
      bench.FormatArea(bench.BackupBase());
      ASSERT_EQ(EFI_SUCCESS, bench.Boot());
      EXPECT_EQ(c.Reclaims, Reclaims(bench));
      ASSERT_NE(nullptr, gModule.State);
      EXPECT_EQ(end, gModule.State->NvLastOffset);
      EXPECT_EQ(AreaWith(length, records), bench.Main());
    }

    SCOPED_TRACE(withMirror ? "a nearly full store, with a mirror" : "a nearly full store, without");
    BootBench bench(boottest::Description(withMirror));
    const std::vector<storetest::RecordSpec> full = NearlyFull(length, guid);
    const boottest::Bytes image = AreaWith(length, full);
    bench.Flash().WriteRaw(bench.MainBase(), image.data(), image.size());
    bench.FormatArea(bench.BackupBase());
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    EXPECT_EQ(1u, Reclaims(bench));
    ASSERT_NE(nullptr, gModule.State);
    EXPECT_EQ(16 + storetest::EncodedLength(full.back()), gModule.State->NvLastOffset);
  }
}

namespace {

// Where the runtime-data pool region of the machine being booted lies now.
UINT64 RuntimePoolBase(sim::Machine &Machine) {
  for (const sim::MemoryManager::RegionView &region : Machine.Firmware()->Memory().Regions()) {
    if (region.Type == EfiRuntimeServicesData) return reinterpret_cast<UINT64>(region.Base);
  }
  ADD_FAILURE() << "no runtime-data region";
  return 0;
}

// The driver's volatile buffer (the volatile store and the ScratchRecord
// behind it), found among the live runtime-data allocations by its size.
UINT64 VolatileBufferOf(sim::Machine &Machine) {
  UINT64 found = 0;
  for (const sim::AllocationInfo &a : Machine.Firmware()->Memory().LiveAllocations(EfiRuntimeServicesData)) {
    if (a.Size == VOLATILE_BUFFER_SIZE && !a.Pages) found = a.Address;
  }
  EXPECT_NE(0u, found) << "no volatile buffer";
  return found;
}

}  // namespace

TEST(StartVariableServices, MirrorNamingTheDriversOwnMemory_IsNotUsedAndTheRestoreKeepsEveryVariable) {
  // A cut in a reclaim leaves MainStore erased beside a complete BackupArea,
  // and an erased MainStore reads as the erased body of the driver's volatile
  // buffer. A flash map naming that buffer as the mirror is no mirror: the
  // restore must not copy MainStore into the volatile store, nor a volatile
  // write overwrite the records served.
  const EFI_GUID guid = TestGuid(8);
  // The pool allocations before the driver's entry are the same at every
  // boot of one description: a first boot tells where in the runtime-data
  // region the volatile buffer will lie.
  UINT64 volatileOffset = 0;
  {
    BootBench probe;
    probe.Edit().BeforeEntry = [](sim::Machine &m) { AnnounceMirrorAt(m, m.Mirror()->Address()); };
    ASSERT_EQ(EFI_SUCCESS, probe.Boot());
    volatileOffset = VolatileBufferOf(*probe.machine) - RuntimePoolBase(*probe.machine);
  }
  struct Case {
    const char *Name;
    UINT64 CopyAt;  // where MainStore's copy would lie, from the volatile buffer's first byte
  };
  const UINT64 length = BootBench().AreaLength();
  const Case cases[] = {
      {"right behind the volatile store's header", 0x40},
      {"ending at the ScratchRecord's last byte", VOLATILE_BUFFER_SIZE - length},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    BootBench bench;
    bench.Flash().FillRaw(bench.MainBase(), length, 0xFF);
    const boottest::Bytes backup = AreaWith(length, {Record(u"A", guid, "aaaa"), Record(u"B", guid, "bbbb")});
    bench.Flash().WriteRaw(bench.BackupBase(), backup.data(), backup.size());
    UINT64 predicted = 0;
    const UINT64 copyAt = c.CopyAt;
    bench.Edit().BeforeEntry = [&predicted, copyAt, volatileOffset](sim::Machine &m) {
      predicted = RuntimePoolBase(m) + volatileOffset;
      AnnounceMirrorAt(m, predicted + copyAt - (m.NvBase() - W));
    };

    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    ASSERT_EQ(predicted, VolatileBufferOf(*bench.machine)) << "the flash map named the volatile buffer";
    ASSERT_NE(nullptr, gModule.State);
    EXPECT_EQ(0u, gModule.State->MirrorBase);
    EXPECT_EQ(0u, gModule.State->MirrorStore);
    EXPECT_EQ(backup, bench.Main()) << "MainStore was restored from BackupArea";
    // Volatile writes that fill the volatile store past where MainStore's
    // copy would lie.
    const std::u16string volatileNames[] = {u"V0", u"V1", u"V2"};
    for (const std::u16string &name : volatileNames) {
      ASSERT_EQ(EFI_SUCCESS, bench.Set(name, guid, boottest::VOLATILE_ATTRIBUTES, boottest::Bytes(1500, 0x56)));
    }
    EXPECT_EQ(Text("aaaa"), bench.Get(u"A", guid));
    EXPECT_EQ(Text("bbbb"), bench.Get(u"B", guid));
    EXPECT_TRUE(bench.Listed(u"A", guid));
    for (const std::u16string &name : volatileNames) {
      EXPECT_EQ(boottest::Bytes(1500, 0x56), bench.Get(name, guid));
      EXPECT_TRUE(bench.Listed(name, guid));
    }

    bench.PowerCycle();
    bench.Edit().BeforeEntry = nullptr;
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    EXPECT_EQ(Text("aaaa"), bench.Get(u"A", guid));
    EXPECT_EQ(Text("bbbb"), bench.Get(u"B", guid));
  }
}
