// Writes the seed inputs of the boot-image fuzz target: flash images the
// driver itself leaves behind in everyday states, so the fuzzer starts from
// valid stores and mutates them.
//
//   boot_image_seeds <directory>
//
// The committed corpus in tests/fuzz/boot_image_corpus was written by it,
// beside regression_* inputs: minimized inputs that once made the target
// stop, kept so that every run replays them first.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/fuzz/boot_image_layout.h"
#include "tests/support/variable_client.h"

namespace {

using powerloss::Bytes;
using powerloss::VariableClient;
using powerloss::VariableKey;

constexpr EFI_GUID kVendor = {0x9D0F6E35, 0x42C1, 0x4B8D, {0xA0, 0x3E, 0x5A, 0x71, 0xC9, 0x2B, 0x08, 0xF4}};

Bytes Pattern(size_t Size, UINT8 Seed) {
  Bytes data(Size);
  for (size_t i = 0; i < Size; ++i) data[i] = static_cast<UINT8>(Seed + i * 5);
  return data;
}

bool Everyday(sim::Machine &M) {
  VariableClient c(M);
  return c.Set({u"BootOrder", kVendor}, powerloss::NV_ATTRIBUTES, Pattern(8, 1)) == EFI_SUCCESS &&
         c.Set({u"Lang", kVendor}, powerloss::NV_BOOT_ONLY_ATTRIBUTES, Pattern(6, 2)) == EFI_SUCCESS &&
         c.Set({u"Key", ZERO_FILL_GUID_A}, powerloss::NV_ATTRIBUTES, Pattern(64, 3)) == EFI_SUCCESS &&
         c.Set({u"Key", ZERO_FILL_GUID_A}, powerloss::NV_ATTRIBUTES, Pattern(64, 4)) == EFI_SUCCESS &&
         c.Set({u"Config", kVendor}, powerloss::NV_ATTRIBUTES, Pattern(300, 5)) == EFI_SUCCESS &&
         c.Set({u"BootOrder", kVendor}, powerloss::NV_ATTRIBUTES, Pattern(10, 6)) == EFI_SUCCESS &&
         c.Delete({u"Lang", kVendor}) == EFI_SUCCESS;
}

// Updates Config until MainStore has been reclaimed through BackupArea.
bool Reclaimed(sim::Machine &M) {
  if (!Everyday(M)) return false;
  VariableClient c(M);
  for (UINT8 round = 0; round < 12; ++round) {
    if (c.Set({u"Config", kVendor}, powerloss::NV_ATTRIBUTES, Pattern(700, round)) != EFI_SUCCESS) return false;
  }
  return true;
}

struct Seed {
  std::string Name;
  UINT8 Options;
  std::function<bool(sim::Machine &)> Fill;
  // The power fails right after Fill's last write of MainStore's header,
  // in the middle of a reclaim.
  bool CutInLastReclaim = false;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::vector<Seed> seeds = {
      {"empty_store", 0, [](sim::Machine &) { return true; }},
      {"everyday", 0, Everyday},
      {"everyday_mirror", fuzzboot::OPTION_MIRROR, Everyday},
      {"everyday_runtime", fuzzboot::OPTION_EXIT_BOOT_SERVICES, Everyday},
      {"reclaimed_mirror", fuzzboot::OPTION_MIRROR, Reclaimed},
      {"reset_trigger", 0,
       [](sim::Machine &M) {
         return Everyday(M) && VariableClient(M).Set({u"ResetNVRam", RESET_TRIGGER_GUID}, powerloss::NV_ATTRIBUTES,
                                                     Pattern(1, 7)) == EFI_SUCCESS;
       }},
      // A reclaim cut short while MainStore was being rewritten: BackupArea
      // holds the copy, MainStore is marked unfinished.
      {"main_unfinished", 0, Reclaimed, true},
  };

  for (const Seed &seed : seeds) {
    std::string error;
    std::unique_ptr<sim::Machine> m = sim::Machine::Create(fuzzboot::FuzzMachine(), &error);
    if (m == nullptr) {
      std::fprintf(stderr, "cannot build the machine: %s\n", error.c_str());
      return 1;
    }
    m->EditDescription().Mirror = (seed.Options & fuzzboot::OPTION_MIRROR) != 0;
    if (m->Boot(powerloss::LinkedDriver()) != EFI_SUCCESS) {
      std::fprintf(stderr, "%s: the first boot failed\n", seed.Name.c_str());
      return 1;
    }
    UINT64 cut = 0;
    if (seed.CutInLastReclaim) {
      // A clean run finds the operation; the flash then goes back to the
      // state after the first boot, and the same run is cut short.
      const std::vector<UINT8> start = m->Flash().Image();
      m->Flash().ClearOperations();
      if (!seed.Fill(*m)) return 1;
      const std::vector<sim::FlashOperation> ops = m->Flash().Operations();
      for (size_t i = 0; i < ops.size(); ++i) {
        const bool header =
            ops[i].Kind == sim::FlashOperationKind::Program && ops[i].Address == m->NvBase() && ops[i].Length == 16;
        if (header) cut = i + 2;  // the operation after it, untorn
      }
      if (cut == 0) {
        std::fprintf(stderr, "%s: no reclaim of MainStore happened\n", seed.Name.c_str());
        return 1;
      }
      m->PowerCycle();
      m->Flash().WriteRaw(m->Flash().PhysicalBase(), start.data(), start.size());
      if (m->Boot(powerloss::LinkedDriver()) != EFI_SUCCESS) return 1;
    }
    if (cut != 0) m->ArmPowerCut(cut, 0);
    const bool filled = seed.Fill(*m);
    if (cut == 0 && !filled) {
      std::fprintf(stderr, "%s: setting the variables failed\n", seed.Name.c_str());
      return 1;
    }
    if (cut != 0 && !m->PowerLost()) {
      std::fprintf(stderr, "%s: the power cut did not strike\n", seed.Name.c_str());
      return 1;
    }
    m->PowerCycle();
    if (!m->Violations().empty()) {
      std::fprintf(stderr, "%s: %s", seed.Name.c_str(), m->ViolationReport().c_str());
      return 1;
    }
    const std::vector<UINT8> input = fuzzboot::SaveInput(*m, seed.Options);
    const std::string path = std::string(argv[1]) + "/" + seed.Name;
    FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr || std::fwrite(input.data(), 1, input.size(), out) != input.size() || std::fclose(out) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
