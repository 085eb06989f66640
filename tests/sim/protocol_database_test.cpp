// The protocol database and its notifications, through the boot services table.
#include <vector>

#include "tests/sim/sim_fixture.h"

namespace sim_test {
namespace {

// Drives the protocol database through the boot services table and checks statuses, returned
// handles and notification order. A test usually installs interfaces under kGuidA or kGuidB,
// registers an event for kGuidA, then reads the result back with LocateHandle, LocateProtocol or
// HandleProtocol. A registration key acts as a cursor: a successful lookup with it uses up one
// entry, so the order of installing, registering and draining decides what a test sees. Callbacks
// reach their state only through the event's context pointer, which must stay valid while the
// event can still be signalled.
struct Counter {
  int runs = 0;
};

// Leaves the key undrained, so a test can compare the number of signals with the handles it drains
// itself.
VOID EFIAPI CountNotify(EFI_EVENT, VOID* context) { static_cast<Counter*>(context)->runs++; }

// No test here installs this GUID, so a lookup by it has to end in EFI_NOT_FOUND.
constexpr EFI_GUID kEmptyGuid = {0x99999999, 0x9999, 0x9999, {9, 9, 9, 9, 9, 9, 9, 9}};

// The event is created with this struct's address before the key exists; RegisterProtocolNotify
// fills in key afterwards, and the callback reads it from here.
struct Seen {
  EFI_BOOT_SERVICES* bs;
  VOID* key;
  // Keeps this value if the callback never runs or finds no handle, so a check for EFI_SUCCESS
  // cannot pass by accident.
  EFI_STATUS other_protocol = EFI_NOT_STARTED;
};

// Notified for kGuidA: looks for kGuidB on the handle just reported.
VOID EFIAPI LookForSecondProtocol(EFI_EVENT, VOID* context) {
  auto* s = static_cast<Seen*>(context);
  EFI_HANDLE h = nullptr;
  UINTN size = sizeof h;
  if (s->bs->LocateHandle(ByRegisterNotify, &kGuidA, s->key, &size, &h) != EFI_SUCCESS) return;
  VOID* interface = nullptr;
  // EFI_SUCCESS here means kGuidB was already on the handle when the notification for kGuidA ran.
  s->other_protocol = s->bs->HandleProtocol(h, &kGuidB, &interface);
}

class ProtocolDatabaseTest : public SimTest {
 protected:
  // The handle is passed by value: nullptr makes the database create a handle, which comes back as
  // the return value, while an existing handle gains a further protocol.
  EFI_HANDLE Install(const EFI_GUID& guid, VOID* interface, EFI_HANDLE handle = nullptr) {
    EXPECT_EQ(EFI_SUCCESS, bs_->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface));
    return handle;
  }
  // Registers for kGuidA and returns the key; notify_ counts the signals.
  VOID* Register() {
    EXPECT_EQ(EFI_SUCCESS, bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &notify_, &event_));
    VOID* key = nullptr;
    EXPECT_EQ(EFI_SUCCESS, bs_->RegisterProtocolNotify(&kGuidA, event_, &key));
    return key;
  }
  // LocateHandle(ByRegisterNotify) the way a notification drains it: one
  // handle slot per call until an error.
  std::vector<EFI_HANDLE> Drain(VOID* key, EFI_STATUS* last) {
    std::vector<EFI_HANDLE> out;
    // The bound makes a key that never runs dry fail the test instead of hanging it; last then
    // still holds a success status.
    for (int guard = 0; guard < 100; ++guard) {
      EFI_HANDLE handle = nullptr;
      UINTN size = sizeof handle;
      *last = bs_->LocateHandle(ByRegisterNotify, &kGuidA, key, &size, &handle);
      if (EFI_ERROR(*last)) break;
      EXPECT_EQ(sizeof handle, size);
      out.push_back(handle);
    }
    return out;
  }

  Counter notify_;
  EFI_EVENT event_ = nullptr;
  // Only the addresses matter: they serve as three distinct interface pointers, and the values are
  // never read.
  int ia_ = 0, ib_ = 0, ic_ = 0;
};

TEST_F(ProtocolDatabaseTest, LocateHandleByRegisterNotify_YieldsEachHandleOnceThenNotFound) {
  EFI_HANDLE before = Install(kGuidA, &ia_);  // installed before the registration
  Install(kGuidB, &ib_);                      // another protocol: never reported
  VOID* key = Register();
  EXPECT_EQ(0, notify_.runs);  // registering signals nothing
  EFI_HANDLE after = Install(kGuidA, &ic_);
  EXPECT_EQ(1, notify_.runs);  // the installation signalled the event before returning

  EFI_STATUS last = EFI_SUCCESS;
  // The key starts at the front of the existing list, so the handle installed before the
  // registration is reported too, although it caused no signal.
  EXPECT_EQ((std::vector<EFI_HANDLE>{before, after}), Drain(key, &last));
  EXPECT_EQ(EFI_NOT_FOUND, last);
  EXPECT_TRUE(Drain(key, &last).empty());
  EXPECT_EQ(EFI_NOT_FOUND, last);

  EFI_HANDLE later = Install(kGuidA, &ib_);
  EXPECT_EQ(2, notify_.runs);
  EXPECT_EQ((std::vector<EFI_HANDLE>{later}), Drain(key, &last));
}

TEST_F(ProtocolDatabaseTest, ReinstallProtocolInterface_IsReportedAgain) {
  EFI_HANDLE h1 = Install(kGuidA, &ia_);
  EFI_HANDLE h2 = Install(kGuidA, &ib_);
  VOID* key = Register();
  EFI_STATUS last;
  // Uses up h1 and h2 first, so that the next drain can only show what the reinstallation adds.
  Drain(key, &last);

  ASSERT_EQ(EFI_SUCCESS, bs_->ReinstallProtocolInterface(h1, &kGuidA, &ia_, &ic_));
  EXPECT_EQ(1, notify_.runs);
  EXPECT_EQ((std::vector<EFI_HANDLE>{h1}), Drain(key, &last));
  VOID* interface = nullptr;
  EXPECT_EQ(EFI_SUCCESS, bs_->HandleProtocol(h1, &kGuidA, &interface));
  EXPECT_EQ(&ic_, interface);
  // The reinstalled interface moved to the end of the protocol's list.
  EXPECT_EQ(EFI_SUCCESS, bs_->LocateProtocol(&kGuidA, nullptr, &interface));
  // The list went from h1 with ia_, h2 with ib_ to h2 with ib_, h1 with ic_, so the first match is
  // now ib_.
  EXPECT_EQ(&ib_, interface);

  // A wrong old interface changes nothing and signals nothing.
  EXPECT_EQ(EFI_NOT_FOUND, bs_->ReinstallProtocolInterface(h2, &kGuidA, &ia_, &ic_));
  EXPECT_EQ(1, notify_.runs);
  EXPECT_TRUE(Drain(key, &last).empty());
}

TEST_F(ProtocolDatabaseTest, LocateHandle_BufferTooSmall_ReportsNeededSizeAndKeepsThePlace) {
  EFI_HANDLE h1 = Install(kGuidA, &ia_);
  EFI_HANDLE h2 = Install(kGuidA, &ib_);
  VOID* key = Register();
  EFI_HANDLE slots[2] = {};
  UINTN size = 0;
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, bs_->LocateHandle(ByRegisterNotify, &kGuidA, key, &size, nullptr));
  // A key yields one handle per call, so one slot is asked for although two handles are waiting;
  // ByProtocol below needs room for both.
  EXPECT_EQ(sizeof(EFI_HANDLE), size);
  EXPECT_EQ(EFI_SUCCESS, bs_->LocateHandle(ByRegisterNotify, &kGuidA, key, &size, slots));
  EXPECT_EQ(h1, slots[0]);  // the refused call did not use up h1

  size = sizeof(EFI_HANDLE);
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, bs_->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, slots));
  EXPECT_EQ(2 * sizeof(EFI_HANDLE), size);
  EXPECT_EQ(EFI_SUCCESS, bs_->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, slots));
  EXPECT_EQ(h1, slots[0]);
  EXPECT_EQ(h2, slots[1]);

  size = sizeof slots;
  EXPECT_EQ(EFI_NOT_FOUND, bs_->LocateHandle(ByProtocol, &kGuidB, nullptr, &size, slots));
}

TEST_F(ProtocolDatabaseTest, LocateHandleBuffer_ReturnsPoolTheCallerMustFree) {
  EFI_HANDLE h1 = Install(kGuidA, &ia_);
  // A second protocol on h1 must neither add an entry to the kGuidA result nor change its order.
  Install(kGuidB, &ib_, h1);
  EFI_HANDLE h2 = Install(kGuidA, &ic_);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs_->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &count, &handles));
  ASSERT_EQ(2u, count);
  EXPECT_EQ(h1, handles[0]);
  EXPECT_EQ(h2, handles[1]);
  EXPECT_EQ(EfiBootServicesData, platform_.MemoryTypeOf(handles));
  EXPECT_EQ(1u, platform_.LivePool(EfiBootServicesData).Count);
  EXPECT_EQ(EFI_SUCCESS, bs_->FreePool(handles));
  EXPECT_EQ(0u, platform_.LivePool(EfiBootServicesData).Count);

  // Both outputs hold stale values here, a made-up count and the freed buffer's address, so the
  // checks show that the failing call overwrites them.
  count = 7;
  EXPECT_EQ(EFI_NOT_FOUND, bs_->LocateHandleBuffer(ByProtocol, &kEmptyGuid, nullptr, &count, &handles));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(nullptr, handles);
}

TEST_F(ProtocolDatabaseTest, LocateProtocol_WithRegistration_YieldsEachNewInterfaceOnce) {
  VOID* key = Register();
  Install(kGuidA, &ia_);
  Install(kGuidA, &ib_);
  VOID* interface = nullptr;
  EXPECT_EQ(EFI_SUCCESS, bs_->LocateProtocol(&kGuidA, nullptr, &interface));
  EXPECT_EQ(&ia_, interface);  // no registration: always the first
  // The lookup without a key did not advance the cursor, so the keyed calls still begin at ia_.
  EXPECT_EQ(EFI_SUCCESS, bs_->LocateProtocol(&kGuidA, key, &interface));
  EXPECT_EQ(&ia_, interface);
  EXPECT_EQ(EFI_SUCCESS, bs_->LocateProtocol(&kGuidA, key, &interface));
  EXPECT_EQ(&ib_, interface);
  EXPECT_EQ(EFI_NOT_FOUND, bs_->LocateProtocol(&kGuidA, key, &interface));
  EXPECT_EQ(nullptr, interface);
  EXPECT_EQ(EFI_NOT_FOUND, bs_->LocateProtocol(&kGuidB, nullptr, &interface));
}

TEST_F(ProtocolDatabaseTest, InstallAndUninstall_HandleLifecycle) {
  EFI_HANDLE h = Install(kGuidA, nullptr);  // a NULL interface is a valid interface
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(h, Install(kGuidB, &ib_, h));
  // A handle carries a protocol at most once, even when the second interface pointer differs from
  // the first.
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs_->InstallProtocolInterface(&h, &kGuidA, EFI_NATIVE_INTERFACE, &ia_));
  // Preset to something other than nullptr, so the check below proves that the NULL interface was
  // really written.
  VOID* interface = &ia_;
  EXPECT_EQ(EFI_SUCCESS, bs_->HandleProtocol(h, &kGuidA, &interface));
  EXPECT_EQ(nullptr, interface);

  EXPECT_EQ(EFI_NOT_FOUND, bs_->UninstallProtocolInterface(h, &kGuidB, &ia_));  // wrong interface
  EXPECT_EQ(EFI_SUCCESS, bs_->UninstallProtocolInterface(h, &kGuidB, &ib_));
  // The handle lives on through kGuidA, hence EFI_UNSUPPORTED; once the handle itself is gone the
  // answer becomes EFI_INVALID_PARAMETER.
  EXPECT_EQ(EFI_UNSUPPORTED, bs_->HandleProtocol(h, &kGuidB, &interface));
  EXPECT_EQ(nullptr, interface);
  // Its last protocol gone, the handle is gone: a plain error, no misuse.
  EXPECT_EQ(EFI_SUCCESS, bs_->UninstallProtocolInterface(h, &kGuidA, nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs_->HandleProtocol(h, &kGuidA, &interface));
  // A value that never was a handle is a misuse.
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs_->HandleProtocol(&ia_, &kGuidA, &interface));
  // The status is the same as for the vanished handle above; only the recorded violation tells the
  // two cases apart.
  TakeViolation("not a handle");
}

TEST_F(ProtocolDatabaseTest, InstallMultiple_AllPairsInstalledBeforeAnyNotification) {
  Seen seen{bs_, nullptr};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LookForSecondProtocol, &seen, &event));
  ASSERT_EQ(EFI_SUCCESS, bs_->RegisterProtocolNotify(&kGuidA, event, &seen.key));

  EFI_HANDLE h = nullptr;
  // The arguments are GUID and interface pairs, ended by a nullptr in a GUID's place. The first
  // two nullptrs are therefore interfaces, and only the last ends the list.
  ASSERT_EQ(EFI_SUCCESS, bs_->InstallMultipleProtocolInterfaces(&h, &kGuidA, nullptr, &kGuidB, nullptr, nullptr));
  EXPECT_NE(nullptr, h);
  // Had the notification run between the two pairs, HandleProtocol would not have found kGuidB
  // yet.
  EXPECT_EQ(EFI_SUCCESS, seen.other_protocol);
}

TEST_F(ProtocolDatabaseTest, InstallMultiple_FailingPair_UndoesTheOthers) {
  EFI_HANDLE h = Install(kGuidB, &ib_);
  VOID* key = Register();
  EFI_HANDLE in_out = h;
  // The kGuidA pair is valid, but h already has kGuidB, so the second pair fails and the first
  // must be taken back.
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            bs_->InstallMultipleProtocolInterfaces(&in_out, &kGuidA, &ia_, &kGuidB, &ic_, nullptr));
  EXPECT_EQ(h, in_out);
  VOID* interface = nullptr;
  EXPECT_EQ(EFI_UNSUPPORTED, bs_->HandleProtocol(h, &kGuidA, &interface));
  EFI_STATUS last;
  // The undone installation must not leave an entry behind for the key either.
  EXPECT_TRUE(Drain(key, &last).empty());

  EFI_HANDLE fresh = nullptr;
  // Here the list collides with itself: the second kGuidA pair repeats the first on a handle that
  // was new, so undoing the first also has to set fresh back to nullptr.
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            bs_->InstallMultipleProtocolInterfaces(&fresh, &kGuidA, &ia_, &kGuidA, &ic_, nullptr));
  EXPECT_EQ(nullptr, fresh);
  EXPECT_EQ(EFI_NOT_FOUND, bs_->LocateProtocol(&kGuidA, nullptr, &interface));
}

// The id doubles as the event's TPL, so the recorded sequence shows directly which level ran
// first.
struct Order {
  std::vector<int>* runs;
  int id;
};

VOID EFIAPI RecordOrder(EFI_EVENT, VOID* context) {
  auto* o = static_cast<Order*>(context);
  o->runs->push_back(o->id);
}

TEST_F(ProtocolDatabaseTest, Install_SeveralRegistrations_AllSignalledThenRunByTpl) {
  std::vector<int> runs;
  // 8 is TPL_CALLBACK and 16 is TPL_NOTIFY.
  Order callback{&runs, 8}, notify{&runs, 16};
  for (Order* o : {&callback, &notify}) {  // the TPL_CALLBACK one registers first
    EFI_EVENT e = nullptr;
    ASSERT_EQ(EFI_SUCCESS, bs_->CreateEvent(EVT_NOTIFY_SIGNAL, static_cast<EFI_TPL>(o->id), RecordOrder, o, &e));
    VOID* key = nullptr;
    ASSERT_EQ(EFI_SUCCESS, bs_->RegisterProtocolNotify(&kGuidA, e, &key));
  }
  Install(kGuidA, &ia_);
  // The higher TPL runs first although it registered last. This needs both events signalled before
  // either callback runs; running each one as it is signalled would give 8, 16.
  EXPECT_EQ((std::vector<int>{16, 8}), runs);
}

TEST_F(ProtocolDatabaseTest, CloseEvent_EndsItsRegistration) {
  VOID* key = Register();
  ASSERT_EQ(EFI_SUCCESS, bs_->CloseEvent(event_));
  Install(kGuidA, &ia_);
  EXPECT_EQ(0, notify_.runs);
  EFI_HANDLE h = nullptr;
  UINTN size = sizeof h;
  // Closing the event also retires the key, so using it is an invalid parameter and not merely an
  // empty result.
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs_->LocateHandle(ByRegisterNotify, &kGuidA, key, &size, &h));
  TakeViolation("closed");
}

TEST_F(ProtocolDatabaseTest, Injection_ByGuid_FailsOnlyThatProtocolsCalls) {
  Install(kGuidA, &ia_);
  EFI_HANDLE hb = Install(kGuidB, &ib_);
  // Limited to kGuidB, so the kGuidA lookup that comes first neither fails nor uses up the
  // injection.
  platform_.Inject(sim::Injection::Fail(sim::Service::LocateProtocol, EFI_DEVICE_ERROR).ForGuid(kGuidB));
  VOID* interface = &ic_;
  EXPECT_EQ(EFI_SUCCESS, bs_->LocateProtocol(&kGuidA, nullptr, &interface));
  EXPECT_EQ(EFI_DEVICE_ERROR, bs_->LocateProtocol(&kGuidB, nullptr, &interface));
  // The pointer held ia_ from the previous lookup; the injected error clears it.
  EXPECT_EQ(nullptr, interface);
  EXPECT_EQ(EFI_SUCCESS, bs_->LocateProtocol(&kGuidB, nullptr, &interface));  // only the next one

  // A warning lets the call do its work and replaces its EFI_SUCCESS.
  sim::InjectionId id =
      platform_.Inject(sim::Injection::Fail(sim::Service::HandleProtocol, EFI_WARN_STALE_DATA).OnCall(2).AndAfter());
  // The rule starts with the second call, so this first one still returns EFI_SUCCESS.
  EXPECT_EQ(EFI_SUCCESS, bs_->HandleProtocol(hb, &kGuidB, &interface));
  for (int i = 0; i < 2; ++i) {
    interface = nullptr;
    EXPECT_EQ(EFI_WARN_STALE_DATA, bs_->HandleProtocol(hb, &kGuidB, &interface));
    EXPECT_EQ(&ib_, interface);
  }
  // Three calls were made, and the second and third met the rule.
  EXPECT_EQ(2u, platform_.InjectionHits(id));

  // Without a status argument the injected failure is EFI_OUT_OF_RESOURCES, as the check below
  // shows.
  platform_.Inject(sim::Injection::Fail(sim::Service::RegisterProtocolNotify));
  EFI_EVENT event = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &notify_, &event));
  VOID* key = nullptr;
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, bs_->RegisterProtocolNotify(&kGuidA, event, &key));
  Install(kGuidA, &ic_);
  EXPECT_EQ(0, notify_.runs);  // the failed registration registered nothing

  platform_.Inject(sim::Injection::Fail(sim::Service::CreateEvent));
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &notify_, &event));
}

}  // namespace
}  // namespace sim_test
