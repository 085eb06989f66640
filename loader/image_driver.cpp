#include "loader/image_driver.h"

#include "sim/firmware/platform.h"

namespace loader {

namespace {

ImageDriver* g_active = nullptr;

}  // namespace

std::unique_ptr<ImageDriver> ImageDriver::Open(const std::string& path, std::string* error) {
  std::optional<std::vector<uint8_t>> file = ReadImageFile(path, error);
  if (!file) return nullptr;
  std::string why;
  std::unique_ptr<ImageDriver> driver = FromBytes(std::move(*file), &why);
  if (!driver && error) *error = path + ": " + why;
  return driver;
}

std::unique_ptr<ImageDriver> ImageDriver::FromBytes(std::vector<uint8_t> file, std::string* error) {
  if (g_active != nullptr) {
    if (error) *error = "another driver image is already open; one at a time";
    return nullptr;
  }
  // Only acceptance matters here, so the parsed result is dropped. Registration waits until after
  // this check, so a refused image does not block the next attempt.
  if (!ParsePeImage(file, error)) return nullptr;
  std::unique_ptr<ImageDriver> driver(new ImageDriver(std::move(file)));
  g_active = driver.get();
  return driver;
}

ImageDriver::~ImageDriver() {
  if (g_active == this) g_active = nullptr;
}

sim::DriverImage ImageDriver::Image() const {
  sim::DriverImage image;
  image.Entry = &ImageDriver::Enter;
  image.ResetImage = &ImageDriver::Reset;
  return image;
}

EFI_STATUS EFIAPI ImageDriver::Enter(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table) {
  ImageDriver* self = g_active;
  sim::Platform* platform = sim::Platform::Current();
  if (self == nullptr || platform == nullptr) return EFI_LOAD_ERROR;
  // Clearing both first means a failed load leaves no copy from the previous boot and no old error
  // text.
  self->loaded_.reset();
  self->load_error_.clear();
  EFI_STATUS load_status = EFI_LOAD_ERROR;
  self->loaded_ = LoadedImage::Load(*platform, self->file_, &self->load_error_, &load_status);
  if (!self->loaded_) return load_status;
  EFI_STATUS status = self->loaded_->Entry()(image_handle, system_table);
  // EFI_ERROR is true only for codes with the top bit set, so a warning status keeps the image
  // loaded.
  if (EFI_ERROR(status)) {
    self->loaded_->Unload();
    self->loaded_.reset();
  }
  return status;
}

void ImageDriver::Reset() {
  if (g_active != nullptr) g_active->loaded_.reset();
}

}  // namespace loader
