#include "driver/services/set_variable.h"

#include "driver/base/mem.h"
#include "driver/upkeep/reclaim.h"
#include "driver/services/access_rules.h"
#include "driver/services/authenticated_write.h"
#include "driver/services/caller_buffers.h"
#include "driver/services/secure_boot_modes.h"
#include "driver/services/service_guard.h"
#include "driver/services/store_space.h"
#include "driver/store/area_layout.h"
#include "driver/store/lookup.h"
#include "driver/store/store_condition.h"
#include "driver/store/store_format.h"
#include "driver/store/store_view.h"
#include "driver/store/store_writer.h"

namespace {

// The store a new record goes to. How far an append may reach in it is
// store_space.h's rule, which QueryVariableInfo reports.
struct TargetStore {
  BOOLEAN Volatile;
  UINT64 Base;
  UINT64 *LastOffset;
};

// Everything one call works with.
struct Request {
  CHAR16 *Name;
  EFI_GUID *Guid;
  UINT32 Attributes;
  UINTN DataSize;             // bytes of the new value: for an append, the existing data's and the caller's
  VOID *Data;                 // the caller's bytes (for an append, the ones that follow the existing data)
  UINTN Appended;             // for an append, the bytes of existing data that come first; else 0
  const UINT8 *AppendedFrom;  // where those are read (the current copy's data)
  DriverState *State;         // its two append points are moved in place
  UINT64 NameSize;            // bytes of the name, its terminator included
};

// Attribute bits a caller may pass: the kinds (non-volatile, boot-service
// and runtime access, hardware error record), the two authenticated writes
// (the count-based one refused as unsupported) and the append mode.
inline constexpr UINT32 KNOWN_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
    EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;
inline constexpr UINT32 AUTHENTICATED_WRITES =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// The trigger that wipes MainStore at the next start-up.
const CHAR16 RESET_TRIGGER_VARIABLE_NAME[] = u"ResetNVRam";

BOOLEAN IsResetTrigger(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (!GuidEquals(Guid, &RESET_TRIGGER_GUID)) return FALSE;
  for (UINTN i = 0; i < sizeof(RESET_TRIGGER_VARIABLE_NAME) / sizeof(CHAR16); ++i) {
    if (Name[i] != RESET_TRIGGER_VARIABLE_NAME[i]) return FALSE;
  }
  return TRUE;
}

BOOLEAN IsZeroFillGuid(const EFI_GUID *Guid) {
  return GuidEquals(Guid, &ZERO_FILL_GUID_A) || GuidEquals(Guid, &ZERO_FILL_GUID_B) ? TRUE : FALSE;
}

TargetStore TargetFor(const Request &Req) {
  DriverState *state = Req.State;
  TargetStore target;
  target.Volatile = (Req.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0 ? TRUE : FALSE;
  target.Base = target.Volatile ? AsAddress(state->VolatileBase) : state->NvBase;
  target.LastOffset = target.Volatile ? &state->VolatileLastOffset : &state->NvLastOffset;
  return target;
}

BOOLEAN Fits(const Request &Req, const TargetStore &Target, UINT64 Length) {
  return AppendFits(Req.State, Target.Volatile, *Target.LastOffset, Length);
}

// The current copy already is what the caller asks for: the same attributes
// and the same data bytes. The copy's DataSize is read at Current, its bytes
// where the lookup read them (the mirror, when it was found there). Equal data
// with other attributes is no such case: the attributes decide the store the
// variable lives in and who may see it, so that is an update like any other.
BOOLEAN HoldsSameValue(const Request &Req, const RecordCursor &Cursor) {
  // An append of data always makes the value longer.
  if (Req.Appended != 0) return FALSE;
  if (RecordAttributes(Cursor.ReadCopy) != Req.Attributes) return FALSE;
  if (RecordDataSize(Cursor.Current) != Req.DataSize) return FALSE;
  if (Req.DataSize == 0) return TRUE;
  return CompareMem(RecordData(Cursor.ReadCopy), Req.Data, Req.DataSize) == 0 ? TRUE : FALSE;
}

// A write into the copy the cursor names, at its address in its store.
StoreWriteMode AtCopy(const RecordCursor &Cursor) {
  return Cursor.InVolatile ? WRITE_VOLATILE_AT_ADDRESS : WRITE_FLASH_AT_ADDRESS;
}

// Clears the bits of Mask in the state byte of the copy the cursor names. The
// byte is read where it is written (flash for a MainStore copy), so the new
// value only ever clears bits.
//
// A part can answer an error for a program it has in fact done. The byte as
// flash then holds it decides: when it reads the new state the change is made
// (and reported so), since every later lookup and the next start-up go by
// that byte, not by the status the part answered.
EFI_STATUS ChangeCopyState(const Request &Req, const RecordCursor &Cursor, UINT8 Mask) {
  const UINT8 state = static_cast<UINT8>(RecordState(Cursor.Current) & Mask);
  const EFI_STATUS status = WriteStore(Req.State, AtCopy(Cursor), Req.State->FvbInstance,
                                       AsAddress(Cursor.Current) + offsetof(RecordHeader, State), 1, &state);
  if (EFI_ERROR(status) && RecordState(Cursor.Current) == state) return EFI_SUCCESS;
  return status;
}

// Overwrites the name and data of the copy the cursor names with zeros; its
// header stays, so walks still step over it.
EFI_STATUS ZeroFillCopy(const Request &Req, const RecordCursor &Cursor) {
  if (gModule.ZeroBuffer == NULL) return EFI_NOT_READY;
  const UINT64 bytes = RecordLength(Cursor.Current) - RECORD_HEADER_SIZE;
  // A copy the lookup accepted is at most MAX_RECORD_SIZE long, so its name
  // and data always fit the zero buffer; never read beyond it regardless.
  const UINT32 size = static_cast<UINT32>(Smaller(bytes, ZERO_BUFFER_SIZE));
  return WriteStore(Req.State, AtCopy(Cursor), Req.State->FvbInstance, AsAddress(Cursor.Current) + RECORD_HEADER_SIZE,
                    size, gModule.ZeroBuffer);
}

BOOLEAN IsAllZero(const UINT8 *Bytes, UINT64 Length) {
  for (UINT64 i = 0; i < Length; ++i) {
    if (Bytes[i] != 0) return FALSE;
  }
  return TRUE;
}

// BackupArea keeps the records of the last reclaim, and a restore would bring
// them back: the copies of a zero-fill variable there are secrets too. Every
// copy of the variable in BackupArea that still holds its name is retired
// (bits only cleared) and then has its name and data zero-filled; programming
// zeros is always possible. Copies in BackupArea are only ever the value a
// restore would bring back, so retiring them loses nothing MainStore holds.
//
// Only before ExitBootServices: BackupArea is not runtime memory, and its
// address is not converted for virtual addressing. A BackupArea the layout
// check refuses is never written (and never took a reclaim's records): it is
// left as it is.
EFI_STATUS WipeBackupCopies(const Request &Req, const UINT8 *Copy) {
  const DriverState *state = Req.State->Self;
  if (gModule.AtRuntime || state->BackupBase == 0 || gModule.ZeroBuffer == NULL) return EFI_SUCCESS;
  if (CheckAreaLayout(state, BackupArea) == EFI_UNSUPPORTED) return EFI_SUCCESS;
  const StoreSpan backup = BackupAreaSpan(state);
  for (const UINT8 *r = FirstRecord(backup); IsRecordWithin(r, backup.End); r += RecordLength(r)) {
    if (!IsSameVariable(r, Copy)) continue;
    const UINT64 address = AsAddress(r);
    if (IsLiveState(RecordState(r))) {
      const UINT8 retired = static_cast<UINT8>(RecordState(r) & RECORD_MARK_DELETED_MASK);
      const EFI_STATUS status = WriteStore(Req.State, WRITE_FLASH_AT_ADDRESS, Req.State->FvbInstance,
                                           address + offsetof(RecordHeader, State), 1, &retired);
      if (EFI_ERROR(status)) return status;
    }
    const UINT64 bytes = Smaller(RecordLength(r) - RECORD_HEADER_SIZE, ZERO_BUFFER_SIZE);
    if (IsAllZero(r + RECORD_HEADER_SIZE, bytes)) continue;
    const EFI_STATUS status = WriteStore(Req.State, WRITE_FLASH_AT_ADDRESS, Req.State->FvbInstance,
                                         address + RECORD_HEADER_SIZE, static_cast<UINT32>(bytes), gModule.ZeroBuffer);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

// A copy that has been superseded or removed: mark it deleted (0x7F -> 0x7D,
// 0x7E -> 0x7C) and only then, for the zero-fill GUIDs, wipe its name and data.
// In this order a power loss during the wipe leaves a dead record behind, never
// a live one whose name has become zeros.
//
// For a zero-fill copy in MainStore, its copies in BackupArea go first: this
// copy is retired only once no restore can bring the secret back. A power loss
// in between leaves this copy as it was, still the variable's value.
//
// Once the state byte reads deleted the copy is retired, now and for every
// later start-up, and the answer is EFI_SUCCESS even when the zero-fill behind
// it fails (a device error): the copy is dead all the same, and an error here
// would tell the caller that the variable still holds a value it no longer
// has.
EFI_STATUS RetireCopy(const Request &Req, const RecordCursor &Cursor) {
  const BOOLEAN zeroFill = IsZeroFillGuid(Req.Guid);
  if (zeroFill && !Cursor.InVolatile) {
    const EFI_STATUS status = WipeBackupCopies(Req, Cursor.ReadCopy);
    if (EFI_ERROR(status)) return status;
  }
  const EFI_STATUS status = ChangeCopyState(Req, Cursor, RECORD_MARK_DELETED_MASK);
  if (EFI_ERROR(status)) return status;
  if (zeroFill) (VOID) ZeroFillCopy(Req, Cursor);
  return EFI_SUCCESS;
}

// Composes the new record in the ScratchRecord behind the volatile store. Its
// State stays 0xFF until the record is complete.
//
// Every byte of the record is set here, so nothing rests on what the
// ScratchRecord held before. Between calls it holds only 0xFF: the start-up
// fills it so, and AddOrUpdateVariable erases each record again once it is
// written.
UINT8 *ComposeRecord(const Request &Req, UINT64 *Length) {
  UINT8 *record = Req.State->VolatileBase + VOLATILE_STORE_SIZE;
  WriteUnaligned16(record + offsetof(RecordHeader, StartId), RECORD_START_ID);
  record[offsetof(RecordHeader, State)] = 0xFF;
  record[offsetof(RecordHeader, Reserved)] = 0;
  WriteUnaligned32(record + offsetof(RecordHeader, Attributes), Req.Attributes);
  WriteUnaligned32(record + offsetof(RecordHeader, NameSize), static_cast<UINT32>(Req.NameSize));
  WriteUnaligned32(record + offsetof(RecordHeader, DataSize), static_cast<UINT32>(Req.DataSize));
  CopyMem(record + offsetof(RecordHeader, VendorGuid), Req.Guid, sizeof(EFI_GUID));
  CopyMem(record + RECORD_HEADER_SIZE, Req.Name, Req.NameSize);
  UINT8 *data = record + RECORD_HEADER_SIZE + Req.NameSize;
  // An append: the existing data first, then the caller's.
  CopyMem(data, Req.AppendedFrom, Req.Appended);
  CopyMem(data + Req.Appended, Req.Data, Req.DataSize - Req.Appended);
  *Length = RECORD_HEADER_SIZE + Req.NameSize + Req.DataSize;
  return record;
}

// The new record in MainStore: the header with State 0xFF, then name and data,
// then State 0x7F, so a record cut short by a power loss is never live.
//
// When a write fails, the bytes at the append point decide what comes next. A
// header that is complete lets every walk step over the unfinished record, so
// the append point moves behind it: the next record must not be programmed over
// bytes that are no longer erased. A header that never reached the flash leaves
// the append point as it was. A header that is partly written leaves the log's
// end unknown: MainStore then takes no more writes until the next start-up.
EFI_STATUS AppendToMainStore(const Request &Req, const UINT8 *Record, UINT64 Length) {
  DriverState *state = Req.State;
  const UINT64 at = state->NvLastOffset;
  EFI_STATUS status = WriteStore(state, WRITE_MAIN_STORE_AT_OFFSET, state->FvbInstance, at, RECORD_HEADER_SIZE, Record);
  if (EFI_ERROR(status)) {
    const UINT8 *flash = AsBytes(state->NvBase + at);
    if (!IsErased(flash, flash + RECORD_HEADER_SIZE)) {
      if (CompareMem(flash, Record, RECORD_HEADER_SIZE) == 0) {
        state->NvLastOffset = at + Length;
      } else {
        RefuseMainStoreWrites();
      }
    }
    return status;
  }
  status = WriteStore(state, WRITE_MAIN_STORE_AT_OFFSET, state->FvbInstance, at + RECORD_HEADER_SIZE,
                      static_cast<UINT32>(Length - RECORD_HEADER_SIZE), Record + RECORD_HEADER_SIZE);
  if (!EFI_ERROR(status)) {
    const UINT8 added = RECORD_ADDED;
    status = WriteStore(state, WRITE_MAIN_STORE_AT_OFFSET, state->FvbInstance, at + offsetof(RecordHeader, State), 1,
                        &added);
    // The commit point. A part that answers an error for a program it did
    // makes the record live all the same: its state byte, as flash holds it,
    // is what every lookup and the next start-up go by.
    if (EFI_ERROR(status) && AsBytes(state->NvBase + at)[offsetof(RecordHeader, State)] == RECORD_ADDED) {
      status = EFI_SUCCESS;
    }
  }
  state->NvLastOffset = at + Length;
  return status;
}

// The new record in the volatile store, in one piece and already live.
EFI_STATUS AppendToVolatileStore(const Request &Req, UINT8 *Record, UINT64 Length) {
  Record[offsetof(RecordHeader, State)] = RECORD_ADDED;
  DriverState *state = Req.State;
  const EFI_STATUS status = WriteStore(state, WRITE_VOLATILE_AT_OFFSET, state->FvbInstance, state->VolatileLastOffset,
                                       static_cast<UINT32>(Length), Record);
  if (EFI_ERROR(status)) return status;
  state->VolatileLastOffset += Length;
  return EFI_SUCCESS;
}

// Retires every live copy of the variable except Keep (a record address in the
// NV view or the volatile store). Such copies are superseded ones that an
// update interrupted by a power loss left at 0x7E beside its complete
// replacement: hidden while the replacement lives, they would come back with
// their old value once it is deleted. Each pass retires one copy, so the loop
// is bounded by the number of records the two stores can hold.
EFI_STATUS RetireOtherCopies(const Request &Req, const UINT8 *Keep) {
  // While every live record is its variable's only live copy there is none
  // to retire, and the walks of both stores would only confirm it.
  if (SingleLiveCopies()) return EFI_SUCCESS;
  const UINT64 most = (Req.State->NvAreaLength + VOLATILE_STORE_SIZE) / RECORD_HEADER_SIZE;
  for (UINT64 pass = 0; pass < most; ++pass) {
    RecordCursor other;
    if (FindOtherLiveCopy(Req.Name, Req.Guid, Keep, &other, Req.State) != EFI_SUCCESS) return EFI_SUCCESS;
    const EFI_STATUS status = RetireCopy(Req, other);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS DeleteVariable(const Request &Req, EFI_STATUS Found, const RecordCursor &Cursor) {
  if (Found != EFI_SUCCESS) return EFI_NOT_FOUND;
  if (!Cursor.InVolatile) {
    const EFI_STATUS answer = MainStoreWriteAnswer();
    if (EFI_ERROR(answer)) return answer;
  }
  // The older copies go first: a power loss part-way then leaves the variable
  // with the value it had, never with one it had before.
  const EFI_STATUS status = RetireOtherCopies(Req, Cursor.ReadCopy);
  if (EFI_ERROR(status)) return status;
  return RetireCopy(Req, Cursor);
}

// The composed record (Record, Length bytes in the ScratchRecord) goes into
// the target store, and then the old copy, if any, is retired.
EFI_STATUS StoreNewRecord(const Request &Req, BOOLEAN Exists, const RecordCursor &Cursor, const TargetStore &Target,
                          UINT8 *Record, UINT64 Length) {
  const BOOLEAN oldInTarget = Exists && Cursor.InVolatile == Target.Volatile ? TRUE : FALSE;

  BOOLEAN reclaimed = FALSE;
  // After ExitBootServices the fit test leaves the firmware's reserve free
  // (store_space.h).
  if (!Fits(Req, Target, Length)) {
    // A reclaim needs a work buffer from pool and erases flash: neither may
    // happen once ExitBootServices has begun (reclaim.h).
    if (!ReclaimMayRunNow()) return EFI_OUT_OF_RESOURCES;
    // The rewrite itself commits the new record behind the kept ones and leaves
    // the old copy out: there is no moment at which neither copy exists.
    const UINT64 drop = oldInTarget ? AsAddress(Cursor.Current) : 0;
    const EFI_STATUS status = ReclaimStore(Target.Base, Target.LastOffset, Target.Volatile, drop, Record, Length);
    if (EFI_ERROR(status)) return status;
    reclaimed = TRUE;
  } else {
    const EFI_STATUS status =
        Target.Volatile ? AppendToVolatileStore(Req, Record, Length) : AppendToMainStore(Req, Record, Length);
    if (EFI_ERROR(status)) return status;
  }

  // The new record is complete. An old copy in the store that was just
  // reclaimed is gone with the compaction; one in the other store (a move
  // between the stores) is still there and must be retired, or it would come
  // back live at its own store's next compaction.
  if (!Exists || (reclaimed && oldInTarget)) return EFI_SUCCESS;
  const EFI_STATUS status = RetireCopy(Req, Cursor);
  if (!EFI_ERROR(status)) return EFI_SUCCESS;
  // The old copy could not be retired and stays live, in deletion, beside the
  // new record. A new record in MainStore is complete (0x7F) and wins over it
  // in every lookup, now and after any start-up, whose compaction drops it:
  // the update is done. A new record in the volatile store wins only until
  // the next start-up, after which the old copy in MainStore would be the
  // value again: the new record is retired instead (a memory write, which
  // cannot fail), so the variable keeps its old value and the error is true.
  if (!Target.Volatile || Cursor.InVolatile) return EFI_SUCCESS;
  const UINT8 retired = static_cast<UINT8>(RECORD_ADDED & RECORD_MARK_DELETED_MASK);
  (VOID) WriteStore(Req.State, WRITE_VOLATILE_AT_OFFSET, Req.State->FvbInstance,
                    Req.State->VolatileLastOffset - Length + offsetof(RecordHeader, State), 1, &retired);
  return status;
}

EFI_STATUS AddOrUpdateVariable(const Request &Req, EFI_STATUS Found, const RecordCursor &Cursor) {
  const BOOLEAN exists = Found == EFI_SUCCESS ? TRUE : FALSE;
  const TargetStore target = TargetFor(Req);
  const BOOLEAN touchesNvStore = !target.Volatile || (exists && !Cursor.InVolatile) ? TRUE : FALSE;
  // After an invalidation MainStore shows nothing for the rest of the boot
  // and the next start-up formats it: whatever went there now would be lost.
  // Once MainStore's layout is in doubt nothing may be written to it, and an
  // update whose old copy lies there could not retire it.
  if (touchesNvStore) {
    const EFI_STATUS answer = MainStoreWriteAnswer();
    if (EFI_ERROR(answer)) return answer;
  }

  // Copies an earlier interrupted update left behind go first, while the
  // current copy still stands: a power loss at any point then leaves the
  // current value or the new one, never an older one, and no later delete can
  // bring one of them back. This comes before the same-value answer too, or a
  // retry of the very write that left them would never clear them.
  if (exists) {
    const EFI_STATUS status = RetireOtherCopies(Req, Cursor.ReadCopy);
    if (EFI_ERROR(status)) return status;
    if (HoldsSameValue(Req, Cursor)) return EFI_SUCCESS;
  }

  // The old copy stays live (0x7E) while its replacement is written, so a power
  // loss before the new record is complete leaves the old value readable.
  if (exists && IsLiveState(RecordState(Cursor.Current))) {
    const EFI_STATUS status = ChangeCopyState(Req, Cursor, RECORD_MARK_IN_DELETION_MASK);
    if (EFI_ERROR(status)) return status;
  }

  UINT64 length = 0;
  UINT8 *record = ComposeRecord(Req, &length);
  const EFI_STATUS status = StoreNewRecord(Req, exists, Cursor, target, record, length);
  // Whatever became of the write, the record's bytes in the ScratchRecord go
  // back to 0xFF: no value, a secret one included, stays behind in it, and
  // it is as the start-up left it.
  SetMem(record, length, 0xFF);
  return status;
}

// The kind of variable the attributes (without the append mode) ask for:
// runtime access needs boot-service access, and after ExitBootServices only
// variables both non-volatile and runtime-accessible may be added or changed
// (a delete, with attributes 0, passes).
EFI_STATUS CheckKind(UINT32 Attributes) {
  if ((Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == EFI_VARIABLE_RUNTIME_ACCESS) {
    return EFI_INVALID_PARAMETER;
  }
  if (gModule.AtRuntime && Attributes != 0 &&
      ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0 || (Attributes & EFI_VARIABLE_NON_VOLATILE) == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// After ExitBootServices a variable whose current copy is not
// runtime-accessible is invisible, but it is still there. When that copy is
// non-volatile, a new record beside it would leave two live copies in
// MainStore, and the older one would win again after the next start-up,
// losing this write that had reported success. A hidden volatile copy ends
// with this boot and cannot win over the new record, which the lookups find
// first: such a write goes ahead.
BOOLEAN HiddenCopyRefuses(CHAR16 *VariableName, EFI_GUID *VendorGuid, EFI_STATUS Found, const DriverState *State) {
  if (!gModule.AtRuntime || Found == EFI_SUCCESS) return FALSE;
  RecordCursor hidden;
  return FindOtherLiveCopy(VariableName, VendorGuid, NULL, &hidden, State) == EFI_SUCCESS && !hidden.InVolatile ? TRUE
                                                                                                                : FALSE;
}

// The request of one write whose checks are done: Data holds the whole new
// record data (no append is left to do).
Request WholeRequest(CHAR16 *Name, UINT64 NameSize, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                     const UINT8 *Data, DriverState *State) {
  Request req;
  req.Name = Name;
  req.Guid = Guid;
  req.Attributes = Attributes;
  req.DataSize = DataSize;
  req.Data = const_cast<UINT8 *>(Data);
  req.Appended = 0;
  req.AppendedFrom = NULL;
  req.State = State;
  req.NameSize = NameSize;
  return req;
}

// Brings the mode variables in the volatile store to what the platform's
// mode is now. The driver's own write: none of a caller's checks apply, and
// an unchanged value writes nothing.
EFI_STATUS PublishModeVariablesIn(DriverState *State) {
  EFI_STATUS result = EFI_SUCCESS;
  if (!PlatformHasSecureBoot()) return result;
  for (UINTN i = 0; i < MODE_VARIABLE_COUNT; ++i) {
    UINT8 value[MODE_VARIABLE_MAX_SIZE];
    const UINTN size = ModeVariableValue(i, State, value);
    CHAR16 *name = const_cast<CHAR16 *>(ModeVariableName(i));
    EFI_GUID guid = EFI_GLOBAL_VARIABLE_GUID;
    const UINT64 nameSize = NameSizeOf(name);
    RecordCursor cursor;
    const EFI_STATUS found = LookupNamedVariable(name, nameSize, &guid, &cursor, State, TRUE);
    const Request req = WholeRequest(name, nameSize, &guid, MODE_VARIABLE_ATTRIBUTES, size, value, State);
    const EFI_STATUS status = AddOrUpdateVariable(req, found, cursor);
    if (EFI_ERROR(status)) result = status;
  }
  return result;
}

// A caller's write of a mode variable: refused, unless it is one of the
// transitions the platform allows its owner before ExitBootServices.
// Entering Audit Mode from User Mode deletes PK: Audit Mode has none.
EFI_STATUS WriteModeVariable(UINTN Index, UINT32 Attributes, UINTN DataSize, VOID *Data, DriverState *State) {
  ModeRequest request;
  EFI_STATUS status = CheckModeVariableWrite(Index, Attributes, DataSize, Data, State, &request);
  if (EFI_ERROR(status)) return status;
  if (request == MODE_REQUEST_AUDIT && CurrentSecureBootMode(State) == USER_MODE) {
    CHAR16 name[] = u"PK";
    EFI_GUID guid = EFI_GLOBAL_VARIABLE_GUID;
    RecordCursor cursor;
    const EFI_STATUS found = LookupNamedVariable(name, sizeof(name), &guid, &cursor, State, TRUE);
    const Request req = WholeRequest(name, sizeof(name), &guid, 0, 0, NULL, State);
    status = DeleteVariable(req, found, cursor);
    if (EFI_ERROR(status)) return status;
  }
  if (request == MODE_REQUEST_AUDIT) EnterAuditMode();
  if (request == MODE_REQUEST_DEPLOYED) EnterDeployedMode();
  (VOID) PublishModeVariablesIn(State);
  return EFI_SUCCESS;
}

// A write with EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, once the
// lookup and the policy have had their say: the descriptor is checked and
// the record data assembled (authenticated_write.h), then it is stored or the
// variable deleted as any write does. A change of PK moves the platform's
// mode, which the mode variables then show.
EFI_STATUS WriteAuthenticated(CHAR16 *VariableName, UINT64 NameSize, EFI_GUID *VendorGuid, UINT32 Attributes,
                              UINTN DataSize, VOID *Data, DriverState *State, EFI_STATUS Found,
                              const RecordCursor &Cursor) {
  if ((Attributes & ~KNOWN_ATTRIBUTES) != 0) return EFI_INVALID_PARAMETER;
  const UINT32 attributes = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  EFI_STATUS status = CheckKind(attributes);
  if (EFI_ERROR(status)) return status;
  if (HiddenCopyRefuses(VariableName, VendorGuid, Found, State)) return EFI_INVALID_PARAMETER;

  AuthenticatedWrite write;
  write.Name = VariableName;
  write.NameSize = NameSize;
  write.VendorGuid = VendorGuid;
  write.Attributes = Attributes;
  write.DataSize = DataSize;
  write.Data = static_cast<const UINT8 *>(Data);
  write.Current = Found == EFI_SUCCESS ? Cursor.ReadCopy : NULL;
  status = PrepareAuthenticatedWrite(&write, State);
  if (EFI_ERROR(status)) return status;
  if (!write.Delete && write.RecordData == NULL) return EFI_SUCCESS;
  if (RECORD_HEADER_SIZE + NameSize + write.RecordDataSize > MAX_RECORD_SIZE) return EFI_INVALID_PARAMETER;

  const Request req =
      WholeRequest(VariableName, NameSize, VendorGuid, attributes, write.RecordDataSize, write.RecordData, State);
  status = write.Delete ? DeleteVariable(req, Found, Cursor) : AddOrUpdateVariable(req, Found, Cursor);
  if (EFI_ERROR(status) || write.Database != KEY_DATABASE_PK) return status;
  if (!write.Delete) NotePlatformKeyEnrolled();
  (VOID) PublishModeVariablesIn(State);
  return EFI_SUCCESS;
}

// SetVariableCore, for a caller that may already have counted the name's
// bytes with CallerNameSize (NameSize, 0 when it has not): the entry counts
// them to check the name's buffer, and the request need not count them again.
EFI_STATUS WriteVariable(CHAR16 *VariableName, UINT64 NameSize, EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                         VOID *Data, DriverState *State) {
  if (VariableName == NULL || VendorGuid == NULL || VariableName[0] == 0) return EFI_INVALID_PARAMETER;
  if (Data == NULL && DataSize != 0) return EFI_INVALID_PARAMETER;

  // Whether the store is wiped at the next start-up is the firmware's
  // decision: once ExitBootServices has run, no caller may create the
  // trigger, nor delete one the firmware wrote.
  if (gModule.AtRuntime && IsResetTrigger(VariableName, VendorGuid)) return EFI_WRITE_PROTECTED;

  // Another component owns these variables; it sees the request exactly as it
  // came, whatever its sizes and attributes.
  if (GuidEquals(VendorGuid, &FORWARDED_VENDOR_GUID)) {
    const FORWARDING_VARIABLE_PROTOCOL *forwarding = gModule.Forwarding;
    if (forwarding == NULL || forwarding->ForwardSetVariable == NULL) return EFI_NOT_FOUND;
    return forwarding->ForwardSetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  }

  // A name that does not end within the longest one a record can hold cannot
  // be stored, nor name a stored variable; nothing behind those bytes is the
  // caller's name, so the name is never counted further.
  const UINT64 nameSize = NameSize != 0 ? NameSize : CallerNameSize(VariableName, CALLER_NAME_LIMIT);
  if (VariableName[nameSize / sizeof(CHAR16) - 1] != 0) return EFI_INVALID_PARAMETER;

  // The mode variables are the platform's: a caller only asks for a mode.
  const UINTN modeVariable = FindModeVariable(VariableName, nameSize, VendorGuid);
  if (modeVariable != MODE_VARIABLE_NONE) return WriteModeVariable(modeVariable, Attributes, DataSize, Data, State);

  RecordCursor cursor;
  const EFI_STATUS found = LookupNamedVariable(VariableName, nameSize, VendorGuid, &cursor, State, TRUE);

  // Volatile variables are read-only once boot services have ended: a
  // rewrite as non-volatile would carry the operating system's value into the
  // next boot, where the firmware expects its own, and a delete would remove
  // what the firmware set up for this boot.
  if (gModule.AtRuntime && found == EFI_SUCCESS && cursor.InVolatile) return EFI_WRITE_PROTECTED;

  EFI_STATUS status = CheckWritePolicy(State, VendorGuid, Attributes, DataSize);
  if (EFI_ERROR(status)) return status;

  // On a platform without Secure Boot the bit is refused below, as the
  // count-based one is.
  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0 && PlatformHasSecureBoot()) {
    return WriteAuthenticated(VariableName, nameSize, VendorGuid, Attributes, DataSize, Data, State, found, cursor);
  }
  // An append adds the caller's bytes behind the existing data and never
  // deletes: with no data it changes nothing. The stored attributes are the
  // variable's kind only, without the write mode.
  const BOOLEAN append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0 ? TRUE : FALSE;
  const UINT32 attributes = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  const BOOLEAN isDelete = !append && (DataSize == 0 || Attributes == 0) ? TRUE : FALSE;

  // An authenticated variable changes only by a signed write: nobody
  // deletes PK, nor rewrites a private variable, without a signature. (A
  // signed write on a platform without Secure Boot is refused below as
  // unsupported.)
  if (found == EFI_SUCCESS && IsAuthenticatedRecord(cursor.ReadCopy) &&
      (isDelete || (Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0)) {
    return EFI_SECURITY_VIOLATION;
  }
  if (!isDelete) {
    // Bits UEFI has not given a meaning this driver knows are refused; the
    // count-based authenticated write it knows but does not provide (nor the
    // time-based one, on a platform without Secure Boot). A delete
    // stores no attributes, so these never refuse one (records with such bits
    // already in flash stay deletable, unless they are authenticated ones).
    if ((Attributes & ~KNOWN_ATTRIBUTES) != 0) return EFI_INVALID_PARAMETER;
    if ((Attributes & AUTHENTICATED_WRITES) != 0) return EFI_UNSUPPORTED;
    if (append && attributes == 0) return EFI_INVALID_PARAMETER;
    // The key databases are read by the boot path: one planted without a
    // signature (a db the operating system wrote) would be trusted there.
    if (KeyDatabaseOf(VariableName, nameSize, VendorGuid) != KEY_DATABASE_NONE) return EFI_SECURITY_VIOLATION;
  }
  const UINTN appended = append && found == EFI_SUCCESS ? RecordDataSize(cursor.Current) : 0;

  if (DataSize > MAX_RECORD_SIZE) return EFI_INVALID_PARAMETER;
  if (RECORD_HEADER_SIZE + nameSize + appended + DataSize > MAX_RECORD_SIZE) return EFI_INVALID_PARAMETER;
  status = CheckKind(attributes);
  if (EFI_ERROR(status)) return status;

  Request req;
  req.Name = VariableName;
  req.Guid = VendorGuid;
  req.Attributes = attributes;
  req.DataSize = appended + DataSize;
  req.Data = Data;
  req.Appended = appended;
  req.AppendedFrom = appended != 0 ? RecordData(cursor.ReadCopy) : NULL;
  req.State = State;
  req.NameSize = nameSize;

  if (isDelete) return DeleteVariable(req, found, cursor);
  if (append && DataSize == 0) return EFI_SUCCESS;
  if (HiddenCopyRefuses(VariableName, VendorGuid, found, State)) return EFI_INVALID_PARAMETER;
  return AddOrUpdateVariable(req, found, cursor);
}

}  // namespace

EFI_STATUS PublishModeVariables(DriverState *State) { return PublishModeVariablesIn(State); }

EFI_STATUS SetVariableCore(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize, VOID *Data,
                           DriverState *State) {
  return WriteVariable(VariableName, 0, VendorGuid, Attributes, DataSize, Data, State);
}

EFI_STATUS EFIAPI SetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                              VOID *Data) {
  DriverState *state = gModule.State;
  if (state == NULL) return EFI_NOT_READY;
  if (ServicePointersLost()) return SERVICE_LOST_STATUS;
  if (!EnterService()) return SERVICE_BUSY_STATUS;
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  // The GUID's stretch is kept apart from the one its name and data lie in:
  // a caller mostly has its GUID in one place (its stack, its image's data)
  // and its name and data in another, and each buffer then passes without a
  // look at the driver's memory.
  CallerWindow window;
  if (!OverlapsDriverMemoryAround(VendorGuid, sizeof(EFI_GUID), &window) &&
      !OverlapsDriverMemoryBeside(window, Data, DataSize)) {
    // The name's bytes are counted once, here.
    const UINT64 nameSize = VariableName == NULL ? 0 : CallerNameSize(VariableName, CALLER_NAME_LIMIT);
    if (!OverlapsDriverMemoryBeside(window, VariableName, nameSize)) {
      status = WriteVariable(VariableName, nameSize, VendorGuid, Attributes, DataSize, Data, state);
    }
  }
  LeaveService();
  return status;
}
