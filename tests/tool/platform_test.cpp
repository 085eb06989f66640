// The platform options: the machine the driver boots on, and the driver
// itself (the one linked into the tool, or a built varstore.efi).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tool_fixture.h"

namespace tooltest {
namespace {

// The same string is written into the scripts and into the `--policy` options, so a policy entry
// and the variable it should match can't drift apart.
const std::string kVendor = "A1B2C3D4-0000-1111-2222-333344445555";

// Two commands give three results: index 0 is the start-up's own answer, and the commands follow
// from index 1. A failed start-up does not stop the script. The commands still run and answer
// EFI_UNSUPPORTED.
TEST_F(ToolTest, NoForwarding_StartUpFails_AndTheServicesAreAbsent) {
  const std::vector<Json> lines = Script("list\nget A global\n", {"--no-forwarding"});
  // An assertion that stops the test, because the fixed indices below would read past the end of a
  // shorter result.
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("EFI_NOT_FOUND", lines[0]["status"].Str());  // the driver needs the provider
  EXPECT_EQ("EFI_UNSUPPORTED", lines[1]["status"].Str());
  EXPECT_EQ("EFI_UNSUPPORTED", lines[2]["status"].Str());
  // A person is told too.
  const ToolRun list = Run({"--no-forwarding", "list"});
  // The exit code stays 0 although the start-up failed, so stderr is where this run shows the
  // failure.
  EXPECT_EQ(0, list.ExitCode);
  EXPECT_NE(std::string::npos, list.Err.find("start-up answered EFI_NOT_FOUND")) << list.Err;
}

// Attributes 7 are non-volatile, boot service and runtime access (1 + 2 + 4). Even with the
// non-volatile bit set, the variable is gone after the reboot, and the later dump finds no record
// of it in the image.
TEST_F(ToolTest, Forwarding_ForwardedVendor_KeptByTheProviderForOneBootOnly) {
  const std::vector<Json> lines = Script(
      "set Fwd forwarded 7 0102\n"  // 1
      "get Fwd forwarded\n"         // 2
      "reboot\n"                    // 3
      "get Fwd forwarded\n");       // 4
  EXPECT_EQ("EFI_SUCCESS", LineOf(lines, 1)["status"].Str());
  EXPECT_EQ("0102", LineOf(lines, 2)["data"].Str());
  EXPECT_EQ("EFI_NOT_FOUND", LineOf(lines, 4)["status"].Str());
  // Nothing of it reached the flash.
  EXPECT_EQ(0u, Run({"--json", "dump"}).Lines().at(0)["records"].Size());
}

// The failure has the same shape as without forwarding: the start-up answer comes first, then the
// command that finds no service.
TEST_F(ToolTest, NoPolicyProvider_StartUpFails) {
  const std::vector<Json> lines = Script("set A global 7 01\n", {"--no-policy-provider"});
  EXPECT_EQ("EFI_NOT_FOUND", lines.at(0)["status"].Str());
  EXPECT_EQ("EFI_UNSUPPORTED", lines.at(1)["status"].Str());
}

TEST_F(ToolTest, Policy_DenyNvWrite_RefusesOnlyNonVolatileWritesOfThatVendor) {
  const std::vector<Json> lines = Script("set Nv " + kVendor +
                                             " nv,bs,rt 01\n"  // 1
                                             "set Vol " +
                                             kVendor +
                                             " bs,rt 02\n"                      // 2
                                             "set Other global nv,bs,rt 03\n",  // 3
                                         {"--policy", kVendor + ":deny-nv-write"});
  EXPECT_EQ("EFI_SUCCESS", lines.at(0)["status"].Str());
  EXPECT_EQ("EFI_INVALID_PARAMETER", LineOf(lines, 1)["status"].Str());
  EXPECT_EQ("EFI_SUCCESS", LineOf(lines, 2)["status"].Str());
  EXPECT_EQ("EFI_SUCCESS", LineOf(lines, 3)["status"].Str());
}

TEST_F(ToolTest, Policy_NumberAndNamesAndSeveralEntries) {
  // read-once (4) by number for one vendor, deny-nv-write by name for another.
  const std::vector<Json> lines = Script("set Once " + kVendor +
                                             " nv,bs,rt 01\n"                   // 1
                                             "set Denied global nv,bs,rt 02\n"  // 2
                                             "exit-boot-services\n"             // 3
                                             "get Once " +
                                             kVendor +
                                             "\n"  // 4
                                             "get Once " +
                                             kVendor + "\n",  // 5
                                         {"--policy", kVendor + ":0x4", "--policy", "global:deny-nv-write"});
  EXPECT_EQ("EFI_SUCCESS", LineOf(lines, 1)["status"].Str());
  EXPECT_EQ("EFI_INVALID_PARAMETER", LineOf(lines, 2)["status"].Str());
  EXPECT_EQ("01", LineOf(lines, 4)["data"].Str());
  EXPECT_EQ("EFI_NOT_FOUND", LineOf(lines, 5)["status"].Str());  // read once at runtime
}

// Writing the trigger variable makes the next start-up wipe the store, and the status of `reboot`
// then carries the reset handler's answer. An absent handler counts as success.
TEST_F(ToolTest, ResetHandler_ItsAnswerEndsTheWipingStartUp) {
  struct Case {
    std::vector<std::string> Options;
    const char* RebootStatus;
  };
  // The last two cases also cover both spellings of a status: the full EFI_ name and the
  // lower-case hyphenated form.
  for (const Case& c : {Case{{}, "EFI_SUCCESS"}, Case{{"--reset-handler", "absent"}, "EFI_SUCCESS"},
                        Case{{"--reset-handler", "EFI_DEVICE_ERROR"}, "EFI_DEVICE_ERROR"},
                        Case{{"--reset-handler", "access-denied"}, "EFI_ACCESS_DENIED"}}) {
    std::vector<std::string> options = c.Options;
    // Appended after the case's own options, so `options[0]` in the failure messages is valid even
    // for the case with none, where it reads `--image`.
    options.insert(options.end(), {"--image", "reset.img"});
    // The cases share one image name. Without the removal, a case would start from the store its
    // predecessor left.
    std::remove(Path("reset.img").c_str());
    const std::vector<Json> lines = Script(
        "set Keep global 7 01\n"               // 1
        "set ResetNVRam reset-trigger 7 00\n"  // 2
        "reboot\n",                            // 3
        options);
    EXPECT_EQ(c.RebootStatus, LineOf(lines, 3)["status"].Str()) << options[0];
    // Wiped either way.
    const Json after = Run({"--image", "reset.img", "--json", "dump"}).Lines().at(0);
    // Zero records means that both Keep and the trigger itself are gone, including in the cases
    // where the handler returned an error.
    EXPECT_EQ(0u, after["records"].Size()) << options[0];
  }
}

// The value is read back twice: after a reboot within the script, then by a separate invocation
// that has just the image to go on.
TEST_F(ToolTest, NoMirror_TheDriverWorksFromTheFlashAlone) {
  const std::vector<Json> lines = Script("set A global 7 0a\nreboot\nget A global\n", {"--no-mirror"});
  EXPECT_EQ("EFI_SUCCESS", lines.at(0)["status"].Str());
  EXPECT_EQ("0a", LineOf(lines, 3)["data"].Str());
  EXPECT_EQ("0a", Run({"--no-mirror", "--json", "get", "A"}).Lines().at(0)["data"].Str());
}

TEST_F(ToolTest, Geometry_OtherAreasAndBlocks_BootAndKeepThem) {
  // A 512 KiB part of 8 KiB blocks, MainStore at 0x2000 and the backup
  // record at 0x40000 (BackupArea behind its 72 bytes at 0x40048).
  const std::vector<std::string> geometry = {"--flash-size",      "0x80000", "--block-size",      "0x2000",
                                             "--variable-offset", "0x2000",  "--variable-length", "0x20000",
                                             "--backup-offset",   "0x40000"};
  // MainStore ends at 0x2000 + 0x20000 = 0x22000, well below the backup record at 0x40000, and the
  // offsets are whole multiples of the 0x2000 block.
  std::vector<std::string> set = geometry;
  set.insert(set.end(), {"set", "Placed", "--hex", "77"});
  const ToolRun run = Run(set);
  ASSERT_EQ(0, run.ExitCode) << run.Err;
  EXPECT_NE(std::string::npos, run.Out.find("EFI_SUCCESS")) << run.Out;
  const Bytes image = ReadFile("varstore.img");
  // Must stop the test on a mismatch, since the comparisons below read up to offset 0x4004C of the
  // buffer.
  ASSERT_EQ(0x80000u, image.size());
  EXPECT_EQ(0, std::memcmp(image.data() + 0x2000, "$VSS", 4));
  EXPECT_EQ(0, std::memcmp(image.data() + 0x40048, "$VSS", 4));
  std::vector<std::string> get = geometry;
  get.insert(get.end(), {"--json", "get", "Placed"});
  EXPECT_EQ("77", Run(get).Lines().at(0)["data"].Str());
}

#ifdef VARSTORE_TOOL_EFI_PATH
// Each driver gets its own image, so neither run sees the other's writes. The script takes both
// through a torn update, the recovery after it, and calls made after the address change.
TEST_F(ToolTest, Driver_BuiltImage_AnswersExactlyAsTheLinkedDriver) {
  const std::string script =
      "set A global 7 0102\n"
      "set V global 6 03\n"
      "get A global\n"
      "get A global 1\n"
      "next \"\" global\n"
      "list\n"
      "power-cut 2 7\n"
      "set A global 7 0405\n"
      "reboot\n"
      "get A global\n"
      "exit-boot-services\n"
      "virtual-address-change\n"
      "set A global 7 0607\n"
      "get A global\n"
      "invalidate\n"
      "list\n";
  const std::vector<Json> linked = Script(script, {"--image", "linked.img"});
  const std::vector<Json> loaded = Script(script, {"--image", "loaded.img", "--driver", VARSTORE_TOOL_EFI_PATH});
  // The loop indexes both results by the length of the first, so the lengths have to agree before
  // it starts.
  ASSERT_EQ(linked.size(), loaded.size());
  for (size_t i = 0; i < linked.size(); ++i) {
    EXPECT_EQ(linked[i]["status"].Str(), loaded[i]["status"].Str()) << "line " << linked[i]["line"].Num();
    EXPECT_EQ(linked[i]["data"].Str(), loaded[i]["data"].Str()) << "line " << linked[i]["line"].Num();
  }
  // Equal answers could still hide a different flash layout; comparing the whole images rules that
  // out.
  EXPECT_EQ(ReadFile("linked.img"), ReadFile("loaded.img"));
}

// The raw bytes of a section of a PE file, by name.
bool SectionBytes(const Bytes& file, const char* name, size_t* offset, size_t* length) {
  // Reads four bytes, lowest first: 00 02 00 00 gives 0x200. Each byte is widened before its
  // shift, so a top byte of 0x80 or more can't overflow an int.
  auto le32 = [&](size_t at) {
    return size_t{file[at]} | size_t{file[at + 1]} << 8 | size_t{file[at + 2]} << 16 | size_t{file[at + 3]} << 24;
  };
  // The DOS header keeps the file offset of the PE signature at 0x3C.
  const size_t pe = le32(0x3C);
  const size_t sections = file[pe + 6] | file[pe + 7] << 8;
  const size_t optional = file[pe + 20] | file[pe + 21] << 8;
  for (size_t i = 0; i < sections; ++i) {
    // The section table follows the 4-byte signature, the 20-byte file header and the optional
    // header. With an optional header of 240 bytes, section 0 is at pe + 264 and section 1 at pe +
    // 304.
    const size_t header = pe + 24 + optional + 40 * i;
    // The name field is 8 bytes padded with zeros and has no terminator when full, hence the
    // bound. The fields at +16 and +20 are the size and offset in the file, not in memory, which
    // is what patching the file needs.
    if (std::strncmp(reinterpret_cast<const char*>(&file[header]), name, 8) == 0) {
      *length = le32(header + 16);
      *offset = le32(header + 20);
      return true;
    }
  }
  // The outputs are left untouched when no section has the name.
  return false;
}

TEST_F(ToolTest, Driver_CorruptedCode_FaultReportedNotASignal_ImageUnchanged) {
  const Bytes image = FormattedImage();
  Bytes efi;
  {
    std::ifstream in(VARSTORE_TOOL_EFI_PATH, std::ios::binary);
    efi.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  size_t offset = 0, length = 0;
  // Without the section, `length` would stay 0 and the unmodified driver would run.
  ASSERT_TRUE(SectionBytes(efi, ".text", &offset, &length));
  // Every instruction an ud2: the entry point is the first to execute one.
  for (size_t i = 0; i + 1 < length; i += 2) {
    // 0F 0B is the encoding of ud2. The loop writes whole pairs, so an odd last byte keeps its
    // value: with length 5, bytes 0 to 3 are replaced.
    efi[offset + i] = 0x0F;
    efi[offset + i + 1] = 0x0B;
  }
  WriteFile("broken.efi", efi);
  const ToolRun run = Run({"--driver", "broken.efi", "set", "A", "--hex", "01"});
  EXPECT_EQ(1, run.ExitCode) << run.Err;
  EXPECT_NE(std::string::npos, run.Err.find("the driver image faulted at RVA 0x")) << run.Err;
  EXPECT_NE(std::string::npos, run.Err.find("SIGILL")) << run.Err;
  // A fault in the driver must leave the stored image byte for byte as it was before the run.
  EXPECT_EQ(image, ReadFile("varstore.img"));
}
#endif

// The file starts with the right two letters, so a check of those alone would let it through.
TEST_F(ToolTest, Driver_NotAnImage_RefusedBeforeThePowerOn) {
  WriteText("fake.efi", "MZ but nothing else");
  const ToolRun run = Run({"--driver", "fake.efi", "set", "A", "--hex", "01"});
  EXPECT_EQ(1, run.ExitCode);
  EXPECT_NE(std::string::npos, run.Err.find("--driver fake.efi")) << run.Err;
  // No image file exists afterwards, which shows that the refusal came before the run created one.
  EXPECT_FALSE(Exists("varstore.img"));
}

}  // namespace
}  // namespace tooltest
