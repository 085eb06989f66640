// The platform protocols this driver calls or produces, and the GUIDs that name
// them and the variables it treats specially. The layouts are this platform's
// own: every slot is listed in order, and each slot says who calls it.
#pragma once

#include "driver/platform/efi_tables.h"

// The two architectural protocols the driver installs, with NULL interfaces,
// once the variable services are published.
inline constexpr EFI_GUID EFI_VARIABLE_ARCH_PROTOCOL_GUID = {
    0x1E5668E2, 0x8481, 0x11D4, {0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
inline constexpr EFI_GUID EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID = {
    0x6441F818, 0x6362, 0x4E44, {0xB5, 0x70, 0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53}};

// The vendor GUID of the firmware's global variables (BootOrder, Boot0000, ...).
inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE_GUID = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// Custom-range erase that goes with an FVB instance: every byte from
// (StartLba, StartOffset) through (LastLba, LastOffset), both inclusive, reads
// 0xFF afterwards, and the other bytes of those blocks keep their contents.
struct FVB_EXTENSION_PROTOCOL;
typedef EFI_STATUS(EFIAPI *FVB_ERASE_CUSTOM_RANGE)(FVB_EXTENSION_PROTOCOL *This, EFI_LBA StartLba, UINTN StartOffset,
                                                   EFI_LBA LastLba, UINTN LastOffset);
struct FVB_EXTENSION_PROTOCOL {
  FVB_ERASE_CUSTOM_RANGE EraseCustomRange;
};
typedef FVB_EXTENSION_PROTOCOL FvbExtensionProtocol;
inline constexpr EFI_GUID FVB_EXTENSION_PROTOCOL_GUID = {
    0x53A4C71B, 0xB581, 0x4170, {0x91, 0xB3, 0x8D, 0xB8, 0x7A, 0x4B, 0x5C, 0x46}};

// Performance measurement: slot 0 opens a measurement, slot 1 closes it.
struct PERFORMANCE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *PERFORMANCE_MEASURE)(PERFORMANCE_PROTOCOL *This, EFI_HANDLE Handle, const CHAR16 *Token,
                                                const CHAR16 *Host, UINT64 Ticker);
struct PERFORMANCE_PROTOCOL {
  PERFORMANCE_MEASURE BeginMeasure;
  PERFORMANCE_MEASURE EndMeasure;
};
typedef PERFORMANCE_PROTOCOL PerformanceProtocol;
inline constexpr EFI_GUID PERFORMANCE_PROTOCOL_GUID = {
    0xFFECFFFF, 0x923C, 0x14D2, {0x9E, 0x3F, 0x22, 0xA0, 0xC9, 0x69, 0x56, 0x3B}};

// Serves the variables of FORWARDED_VENDOR_GUID in place of the stores. Both
// slots take the arguments of the variable services exactly, with no This; the
// provider is a runtime driver and converts its own slots at the switch to
// virtual addressing.
struct FORWARDING_VARIABLE_PROTOCOL {
  EFI_SET_VARIABLE ForwardSetVariable;  // slot 0
  EFI_GET_VARIABLE ForwardGetVariable;  // slot 1
};
typedef FORWARDING_VARIABLE_PROTOCOL ForwardingVariableProtocol;
inline constexpr EFI_GUID FORWARDING_VARIABLE_PROTOCOL_GUID = {
    0x37FA0524, 0xD0CE, 0x4A7A, {0xA6, 0xDF, 0x40, 0xE5, 0xEE, 0xA8, 0x86, 0x18}};
inline constexpr EFI_GUID FORWARDED_VENDOR_GUID = {
    0xF68DA75E, 0x1B55, 0x4E70, {0xB4, 0x1B, 0xA7, 0xB7, 0xA5, 0xB7, 0x58, 0xEA}};

// Supplies the access-policy table at start-up. Slot 0 is the interface's
// revision; slot 1 fills at most *Size bytes of Table.
struct POLICY_PROVIDER_PROTOCOL;
typedef EFI_STATUS(EFIAPI *POLICY_GET_POLICY_DATA)(POLICY_PROVIDER_PROTOCOL *This, const EFI_GUID *DataGuid,
                                                   VOID *Table, UINT32 *Size);
struct POLICY_PROVIDER_PROTOCOL {
  UINT64 Revision;                       // slot 0
  POLICY_GET_POLICY_DATA GetPolicyData;  // slot 1
};
typedef POLICY_PROVIDER_PROTOCOL PolicyProviderProtocol;
inline constexpr EFI_GUID POLICY_PROVIDER_PROTOCOL_GUID = {
    0xAC5E4829, 0xA8FD, 0x440B, {0xAF, 0x33, 0x9F, 0xFE, 0x01, 0x3B, 0x12, 0xD8}};
inline constexpr EFI_GUID VARIABLE_POLICY_DATA_GUID = {
    0x693CB617, 0x2F91, 0x44D2, {0x9F, 0x40, 0x07, 0x47, 0xF7, 0x7D, 0xF3, 0xE6}};

// Installed by the platform when it locks its configuration; only the
// installation matters, the interface is never called.
struct LOCK_MILESTONE_PROTOCOL {
  UINT64 Revision;
};
typedef LOCK_MILESTONE_PROTOCOL LockMilestoneProtocol;
inline constexpr EFI_GUID LOCK_MILESTONE_PROTOCOL_GUID = {
    0x08CF8281, 0x084B, 0x4898, {0xAF, 0x0A, 0xD0, 0xA6, 0xFD, 0xC0, 0xFD, 0xAE}};

// Told after the store was wiped by the reset trigger. Only the fourth slot is
// called by this driver.
struct STORE_RESET_HANDLER_PROTOCOL;
typedef EFI_STATUS(EFIAPI *STORE_RESET_HANDLER_FUNCTION)(STORE_RESET_HANDLER_PROTOCOL *This);
struct STORE_RESET_HANDLER_PROTOCOL {
  STORE_RESET_HANDLER_FUNCTION Reserved0;
  STORE_RESET_HANDLER_FUNCTION Reserved1;
  STORE_RESET_HANDLER_FUNCTION Reserved2;
  STORE_RESET_HANDLER_FUNCTION NotifyStoreReset;
};
typedef STORE_RESET_HANDLER_PROTOCOL StoreResetHandlerProtocol;
inline constexpr EFI_GUID STORE_RESET_HANDLER_PROTOCOL_GUID = {
    0xE121EC07, 0x9C42, 0x45EE, {0xB0, 0xB6, 0xFF, 0xF8, 0xEF, 0x03, 0xC5, 0x21}};

// Produced by this driver: lets another component hide every non-volatile
// variable now and have the next start-up wipe the store. Any arguments a
// caller passes are ignored.
typedef EFI_STATUS(EFIAPI *STORE_INVALIDATE_FUNCTION)();
struct STORE_INVALIDATE_PROTOCOL {
  STORE_INVALIDATE_FUNCTION InvalidateStore;
};
typedef STORE_INVALIDATE_PROTOCOL StoreInvalidateProtocol;
inline constexpr EFI_GUID STORE_INVALIDATE_PROTOCOL_GUID = {
    0xC23DA58D, 0xAEB4, 0x4629, {0xB1, 0x15, 0x01, 0x47, 0x5F, 0xF2, 0x0A, 0xBA}};

// Flash-map records that earlier firmware leaves in the HOB list.
inline constexpr EFI_GUID FLASH_MAP_HOB_GUID = {
    0xB091E7D2, 0x05A0, 0x4198, {0x94, 0xF0, 0x74, 0xB7, 0xB8, 0xC5, 0x54, 0x59}};

// Variables whose superseded and deleted copies are zero-filled in flash.
inline constexpr EFI_GUID ZERO_FILL_GUID_A = {
    0x5D62B28D, 0x6ED2, 0x40B4, {0xA5, 0x60, 0x6C, 0xD7, 0x9B, 0x93, 0xD3, 0x66}};
inline constexpr EFI_GUID ZERO_FILL_GUID_B = {
    0x37BCBEC7, 0xA645, 0x4215, {0x97, 0x9E, 0xF5, 0xAE, 0x4D, 0x11, 0x5F, 0x13}};

// The vendor GUID of the "ResetNVRam" trigger record.
inline constexpr EFI_GUID RESET_TRIGGER_GUID = {
    0x7C436110, 0xAB2A, 0x4BBB, {0xA8, 0x80, 0xFE, 0x41, 0x99, 0x5C, 0x9F, 0x82}};

// A setting the platform leaves in the HOB list as a GUID-extension HOB of this
// name, its first data byte one of the values below. Without the HOB (or with
// another value) the platform has Secure Boot and enforces it.
inline constexpr EFI_GUID SECURE_BOOT_SETTING_HOB_GUID = {
    0x3F6E4CFF, 0xC627, 0x4799, {0xA9, 0xC8, 0xDE, 0xC0, 0xB9, 0x9E, 0xB3, 0xDD}};
// The key databases are kept and checked, but SecureBoot reads 0.
inline constexpr UINT8 SECURE_BOOT_SETTING_NOT_ENFORCED = 0;
inline constexpr UINT8 SECURE_BOOT_SETTING_ENFORCED = 1;
// A platform without Secure Boot: no mode variables are published, and an
// authenticated write is refused as unsupported (as a variable store without
// signature checks refuses it); authenticated records already stored keep
// their protection.
inline constexpr UINT8 SECURE_BOOT_SETTING_ABSENT = 2;
