// The QueryVariableInfo runtime service: how much room the driver has for
// variables of a kind. Operating systems ask before they write and to report
// space, so every answer is exactly what SetVariable then accepts.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

// Answers for the store that variables with these Attributes go to: MainStore
// with EFI_VARIABLE_NON_VOLATILE, else the volatile store.
//
// *MaximumVariableStorageSize   the bytes the store has for records (their
//                               32-byte headers, names and data), whatever
//                               they hold now.
// *RemainingVariableStorageSize the record bytes SetVariable will still take
//                               for new variables: until ExitBootServices
//                               begins counting what a reclaim would free;
//                               from then on (a refused ExitBootServices
//                               included) only what an append can use, since
//                               no reclaim runs (ReclaimMayRunNow), and after
//                               it less the runtime reserve of MainStore.
//                               Records of new variables whose lengths sum to
//                               this number are all accepted, and no further
//                               one is.
// *MaximumVariableSize          the largest NameSize + DataSize (name with its
//                               terminator, and data) of one variable that
//                               SetVariable accepts now; 0 when none fits.
// A store that takes no writes now (MainStore invalidated, without an FVB
// instance or whose layout is in doubt; the volatile store after
// ExitBootServices) has 0 remaining and a maximum variable size of 0.
//
// Attributes are one of the kinds UEFI defines: EFI_VARIABLE_BOOTSERVICE_ACCESS,
// with or without EFI_VARIABLE_RUNTIME_ACCESS and EFI_VARIABLE_NON_VOLATILE;
// EFI_VARIABLE_HARDWARE_ERROR_RECORD only together with all three (such
// records live in MainStore).
//
// EFI_SUCCESS            the three sizes were stored.
// EFI_INVALID_PARAMETER  an output pointer is NULL; a bit outside those four;
//                        a combination without EFI_VARIABLE_BOOTSERVICE_ACCESS,
//                        or EFI_VARIABLE_HARDWARE_ERROR_RECORD without the other
//                        three; after ExitBootServices, Attributes without
//                        EFI_VARIABLE_RUNTIME_ACCESS. Nothing is stored.
EFI_STATUS QueryVariableInfoCore(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                 UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize,
                                 const DriverState *State);

// The service entry placed in the runtime services table: QueryVariableInfoCore
// on the driver's one state record. EFI_NOT_READY before the driver has one.
EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                    UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize);
