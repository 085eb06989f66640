// Names a caller hands over end with a 0, but a hostile or careless caller's
// may not. No name a service looks at is longer than a record can hold, so no
// service reads more than that many bytes of a caller's name, whatever lies
// behind them: here, an inaccessible page right behind the name's last byte.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include "driver/services/caller_buffers.h"
#include "hostile_fixture.h"
#include "sim/firmware/platform.h"

namespace hostiletest {
namespace {

// A caller buffer of Bytes bytes whose last byte lies right before a page no
// one may read.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t span = (bytes + page - 1) / page * page;
    length_ = span + page;
    void* base = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(MAP_FAILED, base);
    base_ = static_cast<UINT8*>(base);
    guard_ = base_ + span;
    EXPECT_EQ(0, mprotect(guard_, page, PROT_NONE));
  }
  ~GuardedBuffer() { munmap(base_, length_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  // Characters characters of 'A', then a terminator when Terminated, ending
  // right before the inaccessible page.
  CHAR16* Name(size_t characters, bool terminated) {
    auto* name = reinterpret_cast<CHAR16*>(guard_ - (characters + (terminated ? 1 : 0)) * sizeof(CHAR16));
    for (size_t i = 0; i < characters; ++i) name[i] = u'A';
    if (terminated) name[characters] = 0;
    return name;
  }

 private:
  UINT8* base_ = nullptr;
  UINT8* guard_ = nullptr;
  size_t length_ = 0;
};

class CallerNames : public HostileCaller {};

struct NameCase {
  const char* Name;
  bool AtRuntime;
};

const NameCase kPhases[] = {{"boot", false}, {"runtime", true}};

// A name of CALLER_NAME_LIMIT bytes without a terminator names no variable
// and cannot be stored: GetVariable does not find it, SetVariable refuses it,
// and neither reads a byte past it.
TEST_P(CallerNames, NoTerminatorWithinTheLimit_NotFoundOrRefusedWithoutReadingPastIt) {
  for (const NameCase& c : kPhases) {
    SCOPED_TRACE(c.Name);
    Rebuild();
    Boot();
    ASSERT_EQ(EFI_SUCCESS, Set(u"Probe", kVendor, kNvBsRt, Filled(16, 0x61)));
    if (c.AtRuntime) EnterOs();
    const Bytes before = MainStoreBytes();
    GuardedBuffer buffer(CALLER_NAME_LIMIT);
    CHAR16* name = buffer.Name(CALLER_NAME_LIMIT / sizeof(CHAR16), false);
    EFI_GUID guid = kVendor;
    UINT8 data[64] = {};
    UINTN size = sizeof data;

    EXPECT_EQ(EFI_NOT_FOUND, Rt()->GetVariable(name, &guid, nullptr, &size, data));
    EXPECT_EQ(EFI_INVALID_PARAMETER, Rt()->SetVariable(name, &guid, kNvBsRt, 4, data));
    EXPECT_EQ(EFI_INVALID_PARAMETER, Rt()->SetVariable(name, &guid, 0, 0, nullptr));
    EXPECT_EQ(EFI_INVALID_PARAMETER, Rt()->SetVariable(name, &guid, kNvBsRt | EFI_VARIABLE_APPEND_WRITE, 4, data));

    EXPECT_EQ(before, MainStoreBytes());
    EXPECT_EQ(Filled(16, 0x61), Get(u"Probe"));
  }
}

// Names that end right before the inaccessible page are served as any other:
// the longest a record can hold is stored and read back, one a character
// longer does not fit.
TEST_P(CallerNames, TerminatedRightBeforeAnInaccessiblePage_Served) {
  Boot();
  EnterOs();
  // 32 header bytes, 2014 of name and terminator, 2 of data: 2048.
  GuardedBuffer longest(2014);
  CHAR16* name = longest.Name(1006, true);
  EFI_GUID guid = kVendor;
  UINT8 data[2] = {0x5A, 0xA5};
  EXPECT_EQ(EFI_SUCCESS, Rt()->SetVariable(name, &guid, kNvBsRt, sizeof data, data));
  UINT8 out[8] = {};
  UINTN size = sizeof out;
  EXPECT_EQ(EFI_SUCCESS, Rt()->GetVariable(name, &guid, nullptr, &size, out));
  EXPECT_EQ(sizeof data, size);
  EXPECT_EQ(0x5A, out[0]);

  GuardedBuffer tooLong(CALLER_NAME_LIMIT);
  CHAR16* longer = tooLong.Name(CALLER_NAME_LIMIT / sizeof(CHAR16) - 1, true);
  size = sizeof out;
  EXPECT_EQ(EFI_NOT_FOUND, Rt()->GetVariable(longer, &guid, nullptr, &size, out));
  EXPECT_EQ(EFI_INVALID_PARAMETER, Rt()->SetVariable(longer, &guid, kNvBsRt, sizeof data, data));
}

INSTANTIATE_TEST_SUITE_P(Builds, CallerNames, ::testing::Values(Build::kLinkedIn, Build::kImage), BuildName);

}  // namespace
}  // namespace hostiletest
