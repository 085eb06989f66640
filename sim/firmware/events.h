// Events and task priority levels, with the dispatch rules of the UEFI
// definition: a signalled notify-signal event whose TPL is above the current
// TPL has its notification run before SignalEvent returns; otherwise the
// notification waits until the TPL drops below the event's TPL (RestoreTPL).
// Pending notifications run highest TPL first, in signal order within a TPL,
// and each runs at its event's TPL. A closed event never fires; using a closed
// or unknown event is a violation and EFI_INVALID_PARAMETER.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "sim/base/violation_log.h"
#include "sim/firmware/platform.h"

namespace sim {

class EventDispatcher {
 public:
  EventDispatcher(Platform& platform, ViolationLog& violations) : platform_(platform), violations_(violations) {}

  // `owner` kDevice marks an event of one of the simulation's own devices or
  // providers: it works like any other but is not counted by OpenCount, as
  // LivePool does not count their memory.
  EFI_STATUS Create(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, VOID* context, EFI_EVENT* event,
                    Owner owner = Owner::kCaller);
  // CreateEventEx: a NULL group is Create; the one named group this platform
  // knows is EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES (notify-signal events
  // only), which ExitBootServices signals before its own notifications. Any
  // other group is EFI_UNSUPPORTED.
  EFI_STATUS CreateInGroup(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                           const EFI_GUID* group, EFI_EVENT* event);
  // Signals every open member of the before-ExitBootServices group, then
  // dispatches.
  void SignalBeforeExitBootServices();
  // Signalling an event of a group type (EVT_SIGNAL_EXIT_BOOT_SERVICES,
  // EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) signals its whole group, as firmware does.
  EFI_STATUS Signal(EFI_EVENT event);
  EFI_STATUS Close(EFI_EVENT event);
  EFI_STATUS Check(EFI_EVENT event);

  EFI_TPL Raise(EFI_TPL new_tpl);
  void Restore(EFI_TPL old_tpl);
  EFI_TPL Current() const { return current_; }

  // Signals every open event of exactly `type`, then dispatches.
  void SignalGroup(UINT32 type);
  // Signals each of the events that is open (closed ones are passed over),
  // all before any notification runs, then dispatches: what one protocol
  // installation does to the registrations it concerns.
  void SignalAll(const std::vector<EFI_EVENT>& events);
  // Open events of exactly `type`, devices' events and members of the
  // before-ExitBootServices group not counted.
  size_t OpenCount(UINT32 type) const;
  // Open members of the before-ExitBootServices group, devices' not counted.
  size_t OpenBeforeExitCount() const;

  // True for an open event. Otherwise records a violation naming `service`.
  bool Validate(EFI_EVENT event, const char* service);
  bool IsOpen(EFI_EVENT event) const;

 private:
  struct Event {
    UINT32 type = 0;
    EFI_TPL tpl = 0;
    EFI_EVENT_NOTIFY notify = nullptr;
    VOID* context = nullptr;
    bool signaled = false;
    bool queued = false;
    bool closed = false;
    bool device = false;
    bool before_exit_group = false;  // a member of EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES
  };
  void Queue(EFI_EVENT event, Event& e);
  // Runs the pending notifications whose TPL is above `level`, then leaves
  // the current TPL at `level`.
  void Dispatch(EFI_TPL level);
  std::string Describe(EFI_EVENT event) const;

  Platform& platform_;
  ViolationLog& violations_;
  std::map<EFI_EVENT, Event> events_;  // creation order: the values only grow
  std::deque<EFI_EVENT> pending_[TPL_HIGH_LEVEL + 1];
  EFI_TPL current_ = TPL_APPLICATION;
};

}  // namespace sim
