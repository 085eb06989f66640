// The explorer itself: it must catch a driver that loses a value when the
// power fails, and its case names must replay what they name.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "tests/power_loss/explorer.h"

namespace powerloss {
namespace {

constexpr EFI_GUID kVendor = {0x1C9E33A0, 0x5B7D, 0x4A61, {0x83, 0x0F, 0x6E, 0x2D, 0x94, 0xB1, 0x07, 0xCA}};
const VariableKey kVar{u"Var", kVendor};

// A driver whose updates are not safe against power loss: in front of the
// real SetVariable it deletes the old copy before it writes the new one.
EFI_SET_VARIABLE gRealSetVariable = nullptr;

EFI_STATUS EFIAPI DeleteFirstSetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, VOID *Data) {
  if (Attributes != 0 && DataSize != 0) (VOID) gRealSetVariable(Name, Guid, 0, 0, nullptr);
  return gRealSetVariable(Name, Guid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI DeleteFirstDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  const EFI_STATUS status = DriverEntry(ImageHandle, SystemTable);
  if (status == EFI_SUCCESS) {
    EFI_RUNTIME_SERVICES *rt = SystemTable->RuntimeServices;
    gRealSetVariable = rt->SetVariable;
    rt->SetVariable = DeleteFirstSetVariable;
    // A table changed after the firmware summed it must be summed again.
    rt->Hdr.CRC32 = 0;
    (VOID) SystemTable->BootServices->CalculateCrc32(rt, sizeof(*rt), &rt->Hdr.CRC32);
  }
  return status;
}

Workload UpdateOfVar() {
  Workload w;
  w.Name = "update_of_var";
  w.Prepare = [](Bench &B) { return B.Boot() && B.Put(kVar, {'o', 'l', 'd'}); };
  w.Enter = [](Bench &B) { return B.Boot(); };
  w.Steps = [](Bench &) { return std::vector<Step>{Step::Set(kVar, {'n', 'e', 'w', '!'})}; };
  return w;
}

TEST(Explorer, DriverThatDeletesBeforeItWrites_LostValueIsReported) {
  Explorer explorer(DefaultGeometry(), UpdateOfVar(), sim::DriverImage{&DeleteFirstDriverEntry, &ResetDriverImage});
  ASSERT_TRUE(explorer.Start()) << explorer.Error();
  // The delete's one program comes first; the power failing right after it
  // (untorn in the second operation, the new record's header) loses Var.
  ASSERT_GE(explorer.Operations().size(), 2u);
  const CaseResult lost = explorer.Run(Cut{2, 0});
  ASSERT_FALSE(lost.Failures.empty());
  EXPECT_NE(std::string::npos, lost.Failures[0].find("\"Var\"")) << lost.Failures[0];
  EXPECT_NE(std::string::npos, lost.Failures[0].find("is absent")) << lost.Failures[0];
  // Before the delete struck, nothing is lost.
  EXPECT_TRUE(explorer.Run(Cut{1, 0}).Failures.empty());
}

TEST(Explorer, RealDriver_SameWorkloadPassesEveryCut) {
  Explorer explorer(DefaultGeometry(), UpdateOfVar());
  ASSERT_TRUE(explorer.Start()) << explorer.Error();
  for (UINT64 n = 1; n <= explorer.Operations().size(); ++n) {
    const CaseResult result = explorer.Run(Cut{n, 0});
    EXPECT_TRUE(result.Failures.empty()) << explorer.Id(Cut{n, 0}).Text() << ": " << result.Failures[0];
  }
}

TEST(Explorer, CutBeyondTheWorkload_IsReportedAsNeverStruck) {
  Explorer explorer(DefaultGeometry(), UpdateOfVar());
  ASSERT_TRUE(explorer.Start()) << explorer.Error();
  const CaseResult result = explorer.Run(Cut{explorer.Operations().size() + 1, 0});
  ASSERT_EQ(1u, result.Failures.size());
  EXPECT_NE(std::string::npos, result.Failures[0].find("never struck"));
}

TEST(CaseId, Text_ParsesBackToTheSameCase) {
  for (const char *text :
       {"default/update/3:0", "512b_blocks_no_mirror/update_reclaim/17:2004/5:8", "default/add/none"}) {
    const std::optional<CaseId> id = CaseId::Parse(text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(text, id->Text());
  }
}

TEST(CaseId, Parse_MalformedText_IsRefused) {
  for (const char *text :
       {"", "default", "default/update", "default/update/0:0", "default/update/3", "default/update/3:x",
        "default/update/none/2:0", "default/update/1:0/2:0/3:0", "/update/1:0"}) {
    EXPECT_FALSE(CaseId::Parse(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace powerloss

namespace powerloss {
namespace {

// A torn erase that leaves an area's header reading as before while it has
// changed bytes behind it (the erase-garbage model can tear so) used to be a
// device guarantee the driver relied on (docs/design.md, "Device
// guarantees", G-6): a reclaim's torn erase of MainStore left an old header
// that the start-up trusted over records that were gone. The area rewrite now
// erases the 16 header bytes on their own before the rest, so a header that
// came through whole means no record was touched: every such cut keeps every
// variable, and none of them lies outside what the driver survives.
TEST(ExplorerGuarantee, EraseGarbageKeepingTheHeaderWhole_EveryVariableSurvives) {
  Workload reclaim;
  for (const Workload &w : AllWorkloads()) {
    if (w.Name == "update_reclaim") reclaim = w;
  }
  ASSERT_EQ(reclaim.Name, "update_reclaim");
  Explorer explorer(LargeBlocksGeometry(), reclaim);
  ASSERT_TRUE(explorer.Start()) << explorer.Error();
  size_t headerErases = 0, cases = 0;
  for (UINT64 n = 1; n <= explorer.Operations().size(); ++n) {
    const sim::FlashOperation &op = explorer.Operations()[n - 1];
    if (op.Kind != sim::FlashOperationKind::Erase) continue;
    if (op.Length == 16) ++headerErases;
    for (UINT64 seed = 1; seed <= 40; ++seed) {
      const Cut cut{n, 0, sim::CutModel::EraseGarbage, seed};
      const CaseResult result = explorer.Run(cut);
      ++cases;
      EXPECT_EQ("", result.OutsideGuarantee) << explorer.Id(cut).Text();
      EXPECT_TRUE(result.Failures.empty()) << explorer.Id(cut).Text() << ": " << result.Failures[0];
    }
  }
  EXPECT_EQ(2u, headerErases) << "each area's header is erased on its own";
  EXPECT_GT(cases, 0u);
}

}  // namespace
}  // namespace powerloss

namespace powerloss {
namespace {

Workload Named(const std::string &Name) {
  for (const Workload &w : AllWorkloads()) {
    if (w.Name == Name) return w;
  }
  ADD_FAILURE() << "no workload " << Name;
  return Workload{};
}

// Each case run both ways, with the workload replayed up to the cut and
// built from the recorded operations, must come out the same in every
// field: the failures, the operations of the workload and of the recovery
// boot, the step in flight and the flash after each cut. Stride: every
// Stride-th operation is cut; the recovery boot after every SecondStride-th
// of them (untorn) is cut in its first, last and every SecondStride-th
// operation, and once beyond its end. *Failing counts the cases that fail
// in operations that exist.
void ExpectSameOnBothEngines(Explorer &E, UINT64 Stride, UINT64 SecondStride, size_t *Cases, size_t *Failing) {
  const std::vector<sim::FlashOperation> operations = E.Operations();
  for (UINT64 n = 1; n <= operations.size(); n += Stride) {
    for (const Cut &first : CutsUnderEveryModel(n, operations[n - 1], /*Reduced=*/true)) {
      const CaseResult replayed = E.Run(Engine::Replay, first);
      const CaseResult rebuilt = E.Run(Engine::Rebuild, first);
      ++*Cases;
      if (!replayed.Failures.empty()) ++*Failing;
      EXPECT_EQ("", ResultDifference(replayed, rebuilt)) << E.Id(first).Text();
      EXPECT_FALSE(rebuilt.FlashAfterCut.empty()) << E.Id(first).Text();
      const bool untorn = first.Model == sim::CutModel::Prefix && first.Bytes == 0;
      if (!untorn || (n - 1) % (Stride * SecondStride) != 0) continue;
      // The recovery boot cut in turn; and a second cut it never reaches.
      const UINT64 boot = rebuilt.RecoveryOperations.size();
      std::set<UINT64> where = {boot, boot + 1};
      for (UINT64 m = 1; m <= boot; m += SecondStride) where.insert(m);
      where.erase(0);
      for (const UINT64 m : where) {
        const std::vector<Cut> seconds =
            m > boot ? std::vector<Cut>{Cut{m, 0}}
                     : CutsUnderEveryModel(m, rebuilt.RecoveryOperations[m - 1], /*Reduced=*/true);
        for (const Cut &second : seconds) {
          const CaseResult again = E.Run(Engine::Replay, first, second);
          ++*Cases;
          if (!again.Failures.empty() && m <= boot) ++*Failing;
          EXPECT_EQ("", ResultDifference(again, E.Run(Engine::Rebuild, first, second))) << E.Id(first, second).Text();
        }
      }
    }
  }
  // A cut beyond the workload's end.
  const Cut beyond{operations.size() + 1, 0};
  EXPECT_EQ("", ResultDifference(E.Run(Engine::Replay, beyond), E.Run(Engine::Rebuild, beyond)));
}

TEST(Engines, RebuildAndReplay_SameResultInEveryCase) {
  struct Sample {
    Geometry Shape;
    const char *Work;
    UINT64 Stride;
    UINT64 SecondStride;
  };
  // A reclaim (one step, many operations, erases), a sequence with a boot
  // among its steps and volatile variables, a start-up's rebuild of
  // MainStore (the step in flight is a boot) and steps that leave copies
  // in BackupArea.
  const Sample samples[] = {
      {DefaultGeometry(), "update_reclaim", 5, 10},
      {SmallBlocksGeometry(), "sequence", 1, 3},
      {LargeBlocksGeometry(), "restore_main_erased", 1, 2},
      {SharedBlocksGeometry(), "zero_fill_copies_in_backup", 2, 3},
  };
  for (const Sample &s : samples) {
    Explorer explorer(s.Shape, Named(s.Work));
    ASSERT_TRUE(explorer.Start()) << explorer.Error();
    size_t cases = 0, failing = 0;
    ExpectSameOnBothEngines(explorer, s.Stride, s.SecondStride, &cases, &failing);
    std::printf("%s/%s: %zu cases\n", s.Shape.Name.c_str(), s.Work, cases);
    EXPECT_GT(cases, 10u) << s.Shape.Name << "/" << s.Work;
    EXPECT_EQ(0u, failing) << s.Shape.Name << "/" << s.Work;
  }
}

// The same for a driver that loses a value: the failures themselves agree.
TEST(Engines, RebuildAndReplay_SameFailuresOfAFaultyDriver) {
  Explorer explorer(DefaultGeometry(), UpdateOfVar(), sim::DriverImage{&DeleteFirstDriverEntry, &ResetDriverImage});
  ASSERT_TRUE(explorer.Start()) << explorer.Error();
  size_t cases = 0, failing = 0;
  ExpectSameOnBothEngines(explorer, 1, 1, &cases, &failing);
  EXPECT_GT(failing, 0u);
  EXPECT_LT(failing, cases);
}

// A case run twice from the prepared image writes the same bytes: the set-up
// before the cut fills MainStore with data drawn anew for every fill, and a
// case (its replay line among them) must not depend on the cases run before.
TEST(Engines, Replay_SameCaseTwice_SameFlash) {
  Explorer explorer(DefaultGeometry(), Named("update_reclaim"));
  ASSERT_TRUE(explorer.Start()) << explorer.Error();
  const Cut cut{explorer.Operations().size() / 2, 0};
  const CaseResult once = explorer.Run(Engine::Replay, cut);
  EXPECT_EQ("", ResultDifference(once, explorer.Run(Engine::Replay, cut))) << explorer.Id(cut).Text();
}

}  // namespace
}  // namespace powerloss
