// Event dispatch and TPL rules, through the boot services table.
#include <string>
#include <vector>

#include "tests/sim/sim_fixture.h"

namespace sim_test {
namespace {

// Checks when and in what order event notifications run, by creating events whose notification
// writes to a shared log and comparing that log with the expected sequence. Each event carries a
// Probe as its context, and the Probe leads back to the Log and to the boot services. Tests raise
// the TPL to hold notifications back and restore it to let them run. Misuse is checked through the
// returned status and the recorded violations.
struct Probe;
struct Log {
  EFI_BOOT_SERVICES* bs;
  std::vector<std::string> calls;  // "name@tpl" per notification, in run order
};

// Passed to CreateEvent as a raw context pointer, so it must stay alive for as long as its event
// can still run.
struct Probe {
  Log* log;
  std::string name;
  EFI_EVENT signal_inside = nullptr;  // signalled from inside the notification
};

// Records the notification and the TPL it runs at, as a notification would
// learn it: RaiseTPL answers the current level.
VOID EFIAPI RecordNotify(EFI_EVENT, VOID* context) {
  auto* probe = static_cast<Probe*>(context);
  // Restored at once, before anything is logged or signalled, so the rest of the notification runs
  // at the event's own level.
  EFI_TPL tpl = probe->log->bs->RaiseTPL(TPL_HIGH_LEVEL);
  probe->log->bs->RestoreTPL(tpl);
  probe->log->calls.push_back(probe->name + "@" + std::to_string(tpl));
  // Signalled between the two log entries: a notification that nests appears between them, one
  // that has to wait appears after the "done" entry.
  if (probe->signal_inside) probe->log->bs->SignalEvent(probe->signal_inside);
  probe->log->calls.push_back(probe->name + " done");
}

// Returns without restoring the TPL on purpose; TplMisuse_IsRecorded expects the dispatcher to
// notice. Its context is the boot services table itself, not a Probe.
VOID EFIAPI LeaveTplRaised(EFI_EVENT, VOID* context) {
  static_cast<EFI_BOOT_SERVICES*>(context)->RaiseTPL(TPL_HIGH_LEVEL);
}

class EventsTest : public SimTest {
 protected:
  EFI_EVENT Create(Probe* probe, EFI_TPL tpl, UINT32 type = EVT_NOTIFY_SIGNAL) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(EFI_SUCCESS, bs_->CreateEvent(type, tpl, RecordNotify, probe, &event));
    return event;
  }
  Log log_{bs_, {}};
};

TEST_F(EventsTest, SignalEvent_RelativeToCurrentTpl_RunsNowOnlyWhenEventTplIsAbove) {
  struct Case {
    EFI_TPL caller;
    EFI_TPL event;
    bool runs_before_return;
  };
  // The comparison is strict: at caller level 8 an event at 16 runs inside SignalEvent, while an
  // event at 8 waits for RestoreTPL.
  for (Case c : {Case{TPL_APPLICATION, TPL_CALLBACK, true}, Case{TPL_APPLICATION, TPL_NOTIFY, true},
                 Case{TPL_CALLBACK, TPL_CALLBACK, false}, Case{TPL_CALLBACK, TPL_NOTIFY, true},
                 Case{TPL_NOTIFY, TPL_CALLBACK, false}, Case{TPL_NOTIFY, TPL_NOTIFY, false}}) {
    SCOPED_TRACE("caller " + std::to_string(c.caller) + ", event " + std::to_string(c.event));
    log_.calls.clear();
    Probe probe{&log_, "e"};
    EFI_EVENT event = Create(&probe, c.event);
    EFI_TPL old = bs_->RaiseTPL(c.caller);
    ASSERT_EQ(EFI_SUCCESS, bs_->SignalEvent(event));
    // Must be checked before RestoreTPL, which would run a waiting notification and hide the
    // difference.
    EXPECT_EQ(c.runs_before_return, !log_.calls.empty());
    bs_->RestoreTPL(old);
    // Whatever happened at the signal, the notification ran exactly once, at
    // its own TPL.
    EXPECT_EQ((std::vector<std::string>{"e@" + std::to_string(c.event), "e done"}), log_.calls);
    EXPECT_EQ(EFI_SUCCESS, bs_->CloseEvent(event));
  }
}

TEST_F(EventsTest, RestoreTpl_PendingNotifications_RunHighestTplFirstThenInSignalOrder) {
  Probe a{&log_, "a"}, b{&log_, "b"}, c{&log_, "c"}, d{&log_, "d"};
  EFI_EVENT ea = Create(&a, TPL_CALLBACK), eb = Create(&b, TPL_NOTIFY), ec = Create(&c, TPL_CALLBACK),
            ed = Create(&d, TPL_NOTIFY);
  EFI_TPL old = bs_->RaiseTPL(TPL_HIGH_LEVEL);
  // Signal order is a, b, c, d, a. The two events at 16 go first as b, d, then the two at 8 as a,
  // c, and a appears once.
  for (EFI_EVENT e : {ea, eb, ec, ed, ea}) bs_->SignalEvent(e);  // a second signal of a pending event adds nothing
  EXPECT_TRUE(log_.calls.empty());
  bs_->RestoreTPL(old);
  EXPECT_EQ((std::vector<std::string>{"b@16", "b done", "d@16", "d done", "a@8", "a done", "c@8", "c done"}),
            log_.calls);
  EXPECT_EQ(TPL_APPLICATION, platform_.CurrentTpl());
}

TEST_F(EventsTest, RestoreTpl_PartialDrop_RunsOnlyTheLevelsAboveTheRestoredOne) {
  Probe a{&log_, "a"}, b{&log_, "b"};
  EFI_EVENT ea = Create(&a, TPL_CALLBACK), eb = Create(&b, TPL_NOTIFY);
  // Two raises give two drops: 31 to 8 releases b at 16 but not a, which is itself at 8, and 8 to
  // 4 then releases a.
  EFI_TPL outer = bs_->RaiseTPL(TPL_CALLBACK);
  EFI_TPL inner = bs_->RaiseTPL(TPL_HIGH_LEVEL);
  bs_->SignalEvent(ea);
  bs_->SignalEvent(eb);
  bs_->RestoreTPL(inner);  // back to TPL_CALLBACK: only the TPL_NOTIFY one may run
  EXPECT_EQ((std::vector<std::string>{"b@16", "b done"}), log_.calls);
  bs_->RestoreTPL(outer);
  EXPECT_EQ((std::vector<std::string>{"b@16", "b done", "a@8", "a done"}), log_.calls);
}

TEST_F(EventsTest, SignalFromNotification_HigherTplNests_SameTplWaitsForReturn) {
  Probe high{&log_, "high"}, same{&log_, "same"};
  EFI_EVENT eh = Create(&high, TPL_NOTIFY), es = Create(&same, TPL_CALLBACK);
  // eh and es must exist before these probes, which store the handles to signal from inside.
  Probe first{&log_, "first", eh}, second{&log_, "second", es};
  EFI_EVENT e1 = Create(&first, TPL_CALLBACK), e2 = Create(&second, TPL_CALLBACK);
  // The test runs at TPL_APPLICATION, so first, at 8, completes within this call, with high, at
  // 16, nested inside it. While second runs, same is at the same level 8 and has to wait until
  // second has returned.
  bs_->SignalEvent(e1);
  bs_->SignalEvent(e2);
  EXPECT_EQ((std::vector<std::string>{"first@8", "high@16", "high done", "first done", "second@8", "second done",
                                      "same@8", "same done"}),
            log_.calls);
}

TEST_F(EventsTest, CloseEvent_WhilePending_NotificationNeverRuns) {
  Probe p{&log_, "p"};
  EFI_EVENT e = Create(&p, TPL_CALLBACK);
  // Holds the event pending, since 8 is below 16; without the raise it would run inside
  // SignalEvent before it could be closed.
  EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  bs_->SignalEvent(e);
  EXPECT_EQ(EFI_SUCCESS, bs_->CloseEvent(e));
  bs_->RestoreTPL(old);
  EXPECT_TRUE(log_.calls.empty());
}

TEST_F(EventsTest, ClosedOrUnknownEvent_EveryUse_InvalidParameterAndViolation) {
  Probe p{&log_, "p"};
  EFI_EVENT closed = Create(&p, TPL_CALLBACK);
  ASSERT_EQ(EFI_SUCCESS, bs_->CloseEvent(closed));
  int not_an_event = 0;
  // Both handles get the same status, but the violation text tells a closed event from an address
  // that never was one.
  for (EFI_EVENT e : {closed, static_cast<EFI_EVENT>(&not_an_event)}) {
    const std::string words = e == closed ? "closed" : "not an event";
    EXPECT_EQ(EFI_INVALID_PARAMETER, bs_->SignalEvent(e));
    TakeViolation(words);
    EXPECT_EQ(EFI_INVALID_PARAMETER, bs_->CloseEvent(e));
    TakeViolation(words);
    VOID* key = nullptr;
    EXPECT_EQ(EFI_INVALID_PARAMETER, bs_->RegisterProtocolNotify(&kGuidA, e, &key));
    TakeViolation(words);
  }
  EXPECT_TRUE(log_.calls.empty());
}

TEST_F(EventsTest, CreateEvent_BadNotifyArguments_InvalidParameterAndViolation) {
  struct Case {
    UINT32 type;
    EFI_TPL tpl;
    bool with_function;
  };
  // In order: no notify function, a TPL too low to notify at, a TPL too high, both notify kinds at
  // once, and a type value that is not accepted.
  for (Case c : {Case{EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false}, Case{EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true},
                 Case{EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true},
                 Case{EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_NOTIFY, true}, Case{0x00000400u, TPL_NOTIFY, true}}) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.tpl));
    EFI_EVENT e = nullptr;
    EXPECT_EQ(EFI_INVALID_PARAMETER,
              bs_->CreateEvent(c.type, c.tpl, c.with_function ? RecordNotify : nullptr, nullptr, &e));
    // A refused call must not hand out a handle.
    EXPECT_EQ(nullptr, e);
    TakeViolation("CreateEvent");
  }
}

TEST_F(EventsTest, SignalEventGroup_OpenEventsOfTheType_AllRunAndNoOthers) {
  Probe x1{&log_, "exit1"}, x2{&log_, "exit2"}, gone{&log_, "closed"}, va{&log_, "virtual"};
  EFI_EVENT e1 = Create(&x1, TPL_CALLBACK, EVT_SIGNAL_EXIT_BOOT_SERVICES);
  // The handle is dropped because this event is reached only through its group.
  Create(&x2, TPL_NOTIFY, EVT_SIGNAL_EXIT_BOOT_SERVICES);
  EFI_EVENT closed = Create(&gone, TPL_NOTIFY, EVT_SIGNAL_EXIT_BOOT_SERVICES);
  Create(&va, TPL_NOTIFY, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE);
  bs_->CloseEvent(closed);
  // Three events of this type were created and one was closed, which leaves two.
  EXPECT_EQ(2u, platform_.OpenEventCount(EVT_SIGNAL_EXIT_BOOT_SERVICES));
  platform_.SignalEventGroup(EVT_SIGNAL_EXIT_BOOT_SERVICES);
  EXPECT_EQ((std::vector<std::string>{"exit2@16", "exit2 done", "exit1@8", "exit1 done"}), log_.calls);
  // SignalEvent on one member signals its whole group, as firmware does.
  log_.calls.clear();
  // e1 is the member at the lower TPL, yet exit2 still runs first: the group keeps the order by
  // TPL, whichever member was signalled.
  bs_->SignalEvent(e1);
  EXPECT_EQ((std::vector<std::string>{"exit2@16", "exit2 done", "exit1@8", "exit1 done"}), log_.calls);
}

TEST_F(EventsTest, TplMisuse_IsRecorded) {
  EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  // The refused raise answers the current level, 16, and not the requested 8.
  EXPECT_EQ(TPL_NOTIFY, bs_->RaiseTPL(TPL_CALLBACK));
  TakeViolation("below the current TPL");
  bs_->RestoreTPL(TPL_HIGH_LEVEL);
  TakeViolation("above the current TPL");
  // A boot service above its TPL limit is recorded, and still served.
  VOID* buffer = nullptr;
  bs_->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(EFI_SUCCESS, bs_->AllocatePool(EfiBootServicesData, 8, &buffer));
  TakeViolation("AllocatePool called at TPL 31");
  // Drops back to the level saved at the start before the buffer is freed, so that FreePool is not
  // itself called above its limit.
  bs_->RestoreTPL(old);
  bs_->FreePool(buffer);

  EFI_EVENT e = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LeaveTplRaised, bs_, &e));
  bs_->SignalEvent(e);
  TakeViolation("returned at TPL 31");
  // The notification left the TPL at 31; the dispatcher records that and puts back the level the
  // signal was made at.
  EXPECT_EQ(TPL_APPLICATION, platform_.CurrentTpl());
}

}  // namespace
}  // namespace sim_test
