// Areas whose first byte lies late in a block and whose length is not a
// multiple of the block size touch two blocks more than their length in whole
// blocks. A reclaim must still bring every record byte to both areas.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/upkeep/reclaim.h"
#include "tests/support/flash_bench.h"
#include "tests/support/store_builder.h"

namespace {

using flashbench::Bench;
using flashbench::Geometry;
using storetest::Record;
using storetest::RecordSpec;
using storetest::TestGuid;

RecordSpec Sized(UINT32 Seed, size_t Length) {
  RecordSpec r = Record(u"V" + std::u16string(1, static_cast<char16_t>(u'A' + Seed % 26)) +
                            std::u16string(1, static_cast<char16_t>(u'a' + Seed / 26)),
                        TestGuid(Seed), "");
  r.Data.assign(Length - storetest::EncodedLength(r), static_cast<char>('a' + Seed % 26));
  return r;
}

}  // namespace

TEST(ReclaimAreaSpan, AreaStartingLateInABlock_EveryRecordByteReachesBothAreas) {
  // The tool's layout of --variable-offset 0xF00 --backup-offset 0x20000:
  // 0xFFB8 bytes from 0xF00 touch 17 blocks of 4 KiB, 0xFFB8 / 4096 + 2.
  const std::vector<Geometry> geometries = {
      {"Block4K_Offset0xF00", {{64, 4096}}, 0xF00, 0x20000 + 72, 0xFFB8},
      {"Block512_Offset0x100", {{512, 512}}, 0x100, 0x10000 + 72, 0x7FB8},
  };
  for (const Geometry &g : geometries) {
    SCOPED_TRACE(g.Name);
    Bench bench;
    ASSERT_TRUE(bench.Start(g, true));
    auto image = bench.NewImage();
    std::vector<RecordSpec> kept;
    UINT32 seed = 0;
    // One retired record, so that the reclaim has something to drop, then
    // live records up to the area's last byte.
    image->Builder.Add(Sized(999, 100).WithState(0x7D));
    while (image->Builder.Offset() < g.AreaLength) {
      const size_t room = g.AreaLength - image->Builder.Offset();
      kept.push_back(Sized(seed++, room >= 2000 + 64 ? 2000 : room));
      image->Builder.Add(kept.back());
    }
    bench.Commit(*image, bench.state->NvBase);
    bench.state->NvLastOffset = image->Builder.Offset();
    bench.ForgetHistory();

    ASSERT_EQ(EFI_SUCCESS, ReclaimStore(bench.state->NvBase, &bench.state->NvLastOffset, FALSE, 0, nullptr, 0));

    std::vector<UINT8> expected(g.AreaLength, 0xFF);
    storetest::StoreBuilder b(expected.data(), expected.size(), false);
    b.Header();
    for (const RecordSpec &r : kept) b.Add(r);
    EXPECT_EQ(b.Offset(), bench.state->NvLastOffset);
    // The records reach two blocks past the area's length in whole blocks,
    // counted from the block of the first record.
    const UINT64 block = g.BlockMap[0].Length;
    ASSERT_GE((g.MainOffset + b.Offset() - 1) / block, (g.MainOffset + 16) / block + g.AreaLength / block + 1);
    EXPECT_TRUE(expected == bench.Main()) << "MainStore differs from its compacted records";
    EXPECT_TRUE(expected == bench.Backup()) << "BackupArea differs from its compacted records";
    std::string difference;
    EXPECT_TRUE(bench.mirror->MatchesFlash(bench.state->NvBase, g.AreaLength, &difference)) << difference;
    bench.Stop();
  }
}
