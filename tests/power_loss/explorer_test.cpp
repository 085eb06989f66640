// The explorer itself: it must catch a driver that loses a value when the
// power fails, and its case names must replay what they name.
#include <gtest/gtest.h>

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
