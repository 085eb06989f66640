// Where an image's variable areas lie, and making sure the tool never boots
// an image on a layout its own bytes contradict. Booting on the wrong layout
// is not harmless: the start-up would format what it takes for an empty
// store, over another store's records.
//
// Three sources, in this order:
//   - the layout file: IMAGE.layout beside the image (or --layout FILE), one
//     "key = value" a line, written when the tool creates an image; the area
//     options may repeat what it says but not contradict it;
//   - the area options of the command line;
//   - the defaults.
// An image without a layout file is checked against its bytes before the
// boot (CheckLayoutAgainstImage); `varstore detect` shows what the bytes say.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "tools/image/image_file.h"

namespace tool {

// The layout file's keys are the area options' names without "--".
std::string LayoutFileText(const FlashGeometry& geometry);
// Reads `text` (from file `where`, for messages) into `geometry`; false, with
// the reason, for a line that is not "key = value", an unknown key or a bad number.
bool ParseLayoutText(const std::string& text, const std::string& where, FlashGeometry* geometry, std::string* error);

// The layout file that belongs to the image at `imagePath`.
std::string LayoutFilePath(const std::string& imagePath);

// Applies the layout file to `geometry`: `explicitFile` when given (it must
// exist), else the image's own layout file when there is one. Area options
// given on the command line keep their values; where one disagrees with the
// file, *contradiction says so (the caller refuses the run once it has judged
// the geometry itself). *used is the file applied, or "" when there was none.
// False, with the reason, for a file that cannot be read or parsed.
bool ApplyLayoutFile(const std::string& imagePath, const std::string& explicitFile, FlashGeometry* geometry,
                     std::string* used, std::string* contradiction, std::string* error);

// A store header found in an image.
struct FoundStore {
  uint64_t Offset = 0;  // of the header's first byte, in the image
  uint32_t Size = 0;    // the header's Size field
  bool RewriteUnfinished = false;
  uint32_t Records = 0;  // records a walk from the header reaches
};

// Every store header ("$VSS", with the format and state bytes a formatted
// store has) in `bytes`, in address order.
std::vector<FoundStore> FindStores(const std::vector<UINT8>& bytes);

// "" when the image may be booted on `geometry`: its variable areas begin
// with a store header or erased flash, or no store header lies anywhere else.
// Otherwise the message that refuses, naming the options that match what the
// bytes hold.
std::string CheckLayoutAgainstImage(const std::vector<UINT8>& bytes, const FlashGeometry& geometry);

// The layout that fits the stores found in an image of `imageSize` bytes (the
// flash is the whole image); false when they do not make a pair an image can
// have. The block size is left as *geometry has it.
bool SuggestedLayout(const std::vector<FoundStore>& stores, uint64_t imageSize, FlashGeometry* geometry);
// The area options of `geometry`, every one a run needs on an image without a
// layout file ("--flash-size 0x40000 --variable-offset 0x1000 --variable-length
// 0x8000 --backup-offset 0x20000"; --block-size too when it is not the default).
std::string LayoutOptions(const FlashGeometry& geometry);
// LayoutOptions of SuggestedLayout, or "" when there is none.
std::string SuggestedOptions(const std::vector<FoundStore>& stores, uint64_t imageSize);

// A firmware volume header (signature, header length and checksum sound) at
// `offset` whose FvLength runs past the end of `bytes`: the mark of a file cut
// short. Its FvLength, or 0 when there is none.
uint64_t TruncatedVolumeLength(const std::vector<UINT8>& bytes, uint64_t offset);

}  // namespace tool
