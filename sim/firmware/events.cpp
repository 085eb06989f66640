#include "sim/firmware/events.h"

#include <cstring>

#include "sim/firmware/protocol_database.h"
#include "sim/firmware/token_space.h"
#include "sim/base/hex_number.h"

namespace sim {

namespace {

bool IsGroupType(UINT32 type) {
  return type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
}

bool IsValidType(UINT32 type) {
  if (IsGroupType(type)) return true;
  constexpr UINT32 kPlainBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  if ((type & ~kPlainBits) != 0) return false;
  return (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL);
}

}  // namespace

std::string EventDispatcher::Describe(EFI_EVENT event) const {
  std::string text = "event " + HexNumber(reinterpret_cast<uintptr_t>(event));
  auto it = events_.find(event);
  if (it != events_.end())
    text += " (type " + HexNumber(it->second.type) + ", TPL " + std::to_string(it->second.tpl) + ")";
  return text;
}

EFI_STATUS EventDispatcher::Create(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                                   EFI_EVENT* event, Owner owner) {
  if (event == nullptr) {
    violations_.Record("CreateEvent with a NULL Event");
    return EFI_INVALID_PARAMETER;
  }
  if (!IsValidType(type)) {
    violations_.Record("CreateEvent of invalid type " + HexNumber(type));
    return EFI_INVALID_PARAMETER;
  }
  if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0 &&
      (notify == nullptr || notify_tpl <= TPL_APPLICATION || notify_tpl >= TPL_HIGH_LEVEL)) {
    violations_.Record(
        "CreateEvent of type " + HexNumber(type) + " with " +
        (notify == nullptr ? std::string("no notify function") : "notify TPL " + std::to_string(notify_tpl)));
    return EFI_INVALID_PARAMETER;
  }
  EFI_EVENT token = platform_.Tokens().Next();
  Event e;
  e.type = type;
  e.tpl = notify_tpl;
  e.notify = notify;
  e.context = context;
  e.device = owner != Owner::kCaller;
  events_[token] = e;
  *event = token;
  return EFI_SUCCESS;
}

EFI_STATUS EventDispatcher::CreateInGroup(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                                          const EFI_GUID* group, EFI_EVENT* event) {
  if (group == nullptr) return Create(type, notify_tpl, notify, context, event);
  if (std::memcmp(group, &EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
  if (type != EVT_NOTIFY_SIGNAL) {
    violations_.Record("CreateEventEx of type " + HexNumber(type) + " in an event group");
    return EFI_INVALID_PARAMETER;
  }
  const EFI_STATUS status = Create(type, notify_tpl, notify, context, event);
  if (status == EFI_SUCCESS) events_[*event].before_exit_group = true;
  return status;
}

void EventDispatcher::SignalBeforeExitBootServices() {
  for (auto& [event, e] : events_)
    if (!e.closed && e.before_exit_group) Queue(event, e);
  Dispatch(current_);
}

bool EventDispatcher::IsOpen(EFI_EVENT event) const {
  auto it = events_.find(event);
  return it != events_.end() && !it->second.closed;
}

bool EventDispatcher::Validate(EFI_EVENT event, const char* service) {
  auto it = events_.find(event);
  if (it == events_.end()) {
    violations_.Record(std::string(service) + " of " + HexNumber(reinterpret_cast<uintptr_t>(event)) +
                       ", which is not an event");
    return false;
  }
  if (it->second.closed) {
    violations_.Record(std::string(service) + " of " + Describe(event) + ", which is closed");
    return false;
  }
  return true;
}

void EventDispatcher::Queue(EFI_EVENT event, Event& e) {
  e.signaled = true;
  if ((e.type & EVT_NOTIFY_SIGNAL) != 0 && !e.queued) {
    e.queued = true;
    pending_[e.tpl].push_back(event);
  }
}

void EventDispatcher::Dispatch(EFI_TPL level) {
  for (;;) {
    EFI_TPL tpl = TPL_HIGH_LEVEL;
    while (tpl > level && pending_[tpl].empty()) --tpl;
    if (tpl <= level) break;
    EFI_EVENT event = pending_[tpl].front();
    pending_[tpl].pop_front();
    Event& e = events_[event];
    e.queued = false;
    if (e.closed) continue;
    if ((e.type & EVT_NOTIFY_SIGNAL) != 0) e.signaled = false;
    EFI_EVENT_NOTIFY notify = e.notify;
    VOID* context = e.context;
    current_ = tpl;
    notify(event, context);
    if (current_ != tpl) {
      violations_.Record("the notification of " + Describe(event) + " returned at TPL " + std::to_string(current_) +
                         " (it was called at " + std::to_string(tpl) + ")");
      current_ = tpl;
    }
  }
  current_ = level;
}

EFI_STATUS EventDispatcher::Signal(EFI_EVENT event) {
  if (!Validate(event, "SignalEvent")) return EFI_INVALID_PARAMETER;
  Event& e = events_[event];
  if (IsGroupType(e.type)) {
    SignalGroup(e.type);
    return EFI_SUCCESS;
  }
  Queue(event, e);
  Dispatch(current_);
  return EFI_SUCCESS;
}

void EventDispatcher::SignalGroup(UINT32 type) {
  // Every member is queued before any notification runs, as firmware does
  // under its event lock; the dispatch then orders them by TPL.
  for (auto& [event, e] : events_)
    if (!e.closed && e.type == type) Queue(event, e);
  Dispatch(current_);
}

void EventDispatcher::SignalAll(const std::vector<EFI_EVENT>& events) {
  for (EFI_EVENT event : events) {
    auto it = events_.find(event);
    if (it == events_.end() || it->second.closed) continue;
    if (IsGroupType(it->second.type)) {
      for (auto& [member, e] : events_)
        if (!e.closed && e.type == it->second.type) Queue(member, e);
    } else {
      Queue(event, it->second);
    }
  }
  Dispatch(current_);
}

size_t EventDispatcher::OpenCount(UINT32 type) const {
  size_t count = 0;
  for (const auto& [event, e] : events_)
    if (!e.closed && !e.device && !e.before_exit_group && e.type == type) ++count;
  return count;
}

size_t EventDispatcher::OpenBeforeExitCount() const {
  size_t count = 0;
  for (const auto& [event, e] : events_)
    if (!e.closed && !e.device && e.before_exit_group) ++count;
  return count;
}

EFI_STATUS EventDispatcher::Close(EFI_EVENT event) {
  if (!Validate(event, "CloseEvent")) return EFI_INVALID_PARAMETER;
  events_[event].closed = true;
  // Closing an event ends the protocol notifications that signal it.
  platform_.Protocols().UnregisterEvent(event);
  return EFI_SUCCESS;
}

EFI_STATUS EventDispatcher::Check(EFI_EVENT event) {
  if (!Validate(event, "CheckEvent")) return EFI_INVALID_PARAMETER;
  Event& e = events_[event];
  if ((e.type & EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
  if (!e.signaled && (e.type & EVT_NOTIFY_WAIT) != 0 && !e.queued) {
    // A wait event's notification runs when it is checked, and may signal it.
    e.queued = true;
    pending_[e.tpl].push_back(event);
    Dispatch(current_);
  }
  Event& after = events_[event];
  if (!after.signaled) return EFI_NOT_READY;
  after.signaled = false;
  return EFI_SUCCESS;
}

EFI_TPL EventDispatcher::Raise(EFI_TPL new_tpl) {
  EFI_TPL old = current_;
  if (new_tpl > TPL_HIGH_LEVEL) {
    violations_.Record("RaiseTPL(" + std::to_string(new_tpl) + ") above TPL_HIGH_LEVEL");
    return old;
  }
  if (new_tpl < current_) {
    violations_.Record("RaiseTPL(" + std::to_string(new_tpl) + ") below the current TPL " + std::to_string(current_));
    return old;
  }
  current_ = new_tpl;
  return old;
}

void EventDispatcher::Restore(EFI_TPL old_tpl) {
  if (old_tpl > current_) {
    violations_.Record("RestoreTPL(" + std::to_string(old_tpl) + ") above the current TPL " + std::to_string(current_));
    return;
  }
  Dispatch(old_tpl);
}

}  // namespace sim
