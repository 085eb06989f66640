// A driver image file as the simulated machine boots it: a sim::DriverImage
// whose entry point loads the image afresh into the platform of the boot
// (loader/pe_loader.h) and then calls the image's own entry point with the
// same arguments, as firmware loads and starts a driver it finds in a volume.
//
// Every boot loads a fresh copy, so every module-wide item of the driver
// starts zero without any reset; ResetImage only forgets the copy of the
// previous boot (its memory went with that boot's platform). When the image's
// entry point fails, its pages are freed before the entry returns, as
// firmware unloads a driver that did not start: a notification the driver
// left armed then faults instead of running stale code.
//
// DriverImage holds plain function pointers, so one ImageDriver is the
// active one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "loader/pe_image.h"
#include "loader/pe_loader.h"
#include "sim/machine/machine.h"

namespace loader {

class ImageDriver {
 public:
  // The image in the file at `path` (or in `file`), checked by ParsePeImage
  // now so that a broken image is reported before any boot. nullptr, with the
  // reason in *error, for an unreadable or refused image, or while another
  // ImageDriver is active.
  static std::unique_ptr<ImageDriver> Open(const std::string& path, std::string* error);
  static std::unique_ptr<ImageDriver> FromBytes(std::vector<uint8_t> file, std::string* error);
  ~ImageDriver();
  ImageDriver(const ImageDriver&) = delete;
  ImageDriver& operator=(const ImageDriver&) = delete;

  // What Machine::Boot takes.
  sim::DriverImage Image() const;

  // The copy the running boot loaded, or nullptr (before a boot, after a
  // failed entry, after ResetImage).
  LoadedImage* Loaded() const { return loaded_.get(); }
  // Why the last boot could not load the image ("" when it could); the entry
  // then answered EFI_OUT_OF_RESOURCES (no room) or EFI_LOAD_ERROR.
  const std::string& LoadError() const { return load_error_; }
  const std::vector<uint8_t>& File() const { return file_; }

 private:
  explicit ImageDriver(std::vector<uint8_t> file) : file_(std::move(file)) {}
  static EFI_STATUS EFIAPI Enter(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table);
  static void Reset();

  std::vector<uint8_t> file_;
  std::unique_ptr<LoadedImage> loaded_;
  std::string load_error_;
};

}  // namespace loader
