// The firmware volume header and the Firmware Volume Block protocol, written
// from the public PI definitions.
#pragma once

#include "driver/platform/efi_tables.h"

struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8, "block map entry layout");

#define EFI_FVH_SIGNATURE 0x4856465Fu  // "_FVH"

// The block map runs on past the declared first entry, ended by a zero pair.
// A volume with one map entry therefore has a 72-byte header.
struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32, "FV header layout");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40, "FV header layout");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48, "FV header layout");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56, "FV header layout");
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64, "FV header layout");

// Byte offsets of the header fields, for reading a header that may lie at any
// address.
#define FV_HEADER_FVLENGTH_OFFSET 32u
#define FV_HEADER_HEADERLENGTH_OFFSET 48u
#define FV_HEADER_BLOCKMAP_OFFSET 56u

typedef UINT32 EFI_FVB_ATTRIBUTES_2;

#define EFI_LBA_LIST_TERMINATOR 0xFFFFFFFFFFFFFFFFULL

struct EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_FVB_GET_ATTRIBUTES)(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This,
                                                   EFI_FVB_ATTRIBUTES_2 *Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FVB_SET_ATTRIBUTES)(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This,
                                                   EFI_FVB_ATTRIBUTES_2 *Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FVB_GET_PHYSICAL_ADDRESS)(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This,
                                                         EFI_PHYSICAL_ADDRESS *Address);
typedef EFI_STATUS(EFIAPI *EFI_FVB_GET_BLOCK_SIZE)(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, EFI_LBA Lba,
                                                   UINTN *BlockSize, UINTN *NumberOfBlocks);
typedef EFI_STATUS(EFIAPI *EFI_FVB_READ)(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, EFI_LBA Lba, UINTN Offset,
                                         UINTN *NumBytes, UINT8 *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FVB_WRITE)(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, EFI_LBA Lba, UINTN Offset,
                                          UINTN *NumBytes, UINT8 *Buffer);
// Variadic: pairs of (EFI_LBA StartingLba, UINTN NumberOfLba), ended by
// EFI_LBA_LIST_TERMINATOR.
typedef EFI_STATUS(EFIAPI *EFI_FVB_ERASE_BLOCKS)(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *This, ...);

struct EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL {
  EFI_FVB_GET_ATTRIBUTES GetAttributes;
  EFI_FVB_SET_ATTRIBUTES SetAttributes;
  EFI_FVB_GET_PHYSICAL_ADDRESS GetPhysicalAddress;
  EFI_FVB_GET_BLOCK_SIZE GetBlockSize;
  EFI_FVB_READ Read;
  EFI_FVB_WRITE Write;
  EFI_FVB_ERASE_BLOCKS EraseBlocks;
  EFI_HANDLE ParentHandle;
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL, GetPhysicalAddress) == 16, "FVB layout");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL, Write) == 40, "FVB layout");
static_assert(sizeof(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL) == 64, "FVB layout");

inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID = {
    0xDE28BC59, 0x6228, 0x41BD, {0xBD, 0xF6, 0xA3, 0xB9, 0xAD, 0xB5, 0x8D, 0xA1}};
