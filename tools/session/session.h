// One power-on of the simulated machine over an image: the machine built from
// the image's bytes, the driver booted through its entry point, and the
// services called through the runtime services table as the operating system
// calls them. A script can power-cycle it (Reboot) and cut its power; the
// flash, and so the image, keeps whatever the device holds at the end.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "sim/machine/machine.h"
#include "tools/image/image_file.h"
#include "tools/session/platform_choices.h"

namespace loader {
class ImageDriver;
}

namespace tool {

struct VariableName {
  std::u16string Name;
  EFI_GUID Guid{};
};

// The whole enumeration from the empty name, as an operating system does it:
// a 1024-byte name buffer, grown when the driver asks for more.
struct Enumeration {
  EFI_STATUS Status = EFI_SUCCESS;  // the status that ended it (EFI_NOT_FOUND normally)
  std::vector<VariableName> Names;
  // The driver returned a name it had returned before; the walk stopped there
  // instead of going round for ever.
  bool Repeated = false;
};

// What a whole listing answers: EFI_SUCCESS when it ended as a listing ends,
// with EFI_NOT_FOUND, else the status that cut it short (a repeat is reported
// apart, with the status of the call that brought it).
inline EFI_STATUS ListingOutcome(const Enumeration& all) {
  return all.Status == EFI_NOT_FOUND ? EFI_SUCCESS : all.Status;
}

class Session {
 public:
  // The machine over `image` (erased with the default headers when the file
  // is new). nullptr, with the reason, when the machine or the driver image
  // cannot be built.
  static std::unique_ptr<Session> Open(const ImageFile& image, const sim::MachineDescription& description,
                                       const std::string& driverFile, std::string* error);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The start-up of a power-on: DriverEntry's status.
  EFI_STATUS Boot();
  // Power cycle, then a new start-up.
  EFI_STATUS Reboot();
  // The power failed during this boot and has not come back.
  bool PoweredOff() const { return machine_->PowerLost(); }
  sim::Machine& Machine() { return *machine_; }
  std::vector<UINT8> FlashBytes() const { return machine_->Flash().Image(); }
  // The running driver's volatile store, VOLATILE_STORE_SIZE bytes, when the
  // tool can see it (the driver linked into the tool, started); else nullptr.
  const UINT8* VolatileStore() const;
  bool LinkedDriver() const { return driver_ == nullptr; }

  // The three services, with the arguments exactly as given.
  EFI_STATUS GetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data);
  EFI_STATUS GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid);
  EFI_STATUS SetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                               UINT64* maximumVariable);
  // Convenience forms over owned copies of the name.
  EFI_STATUS Get(const std::u16string& name, const EFI_GUID& guid, UINT32* attributes, std::vector<UINT8>* data);
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const std::vector<UINT8>& data);
  // The whole enumeration. each, when given, is called with each name as
  // soon as it is listed, before the listing goes on (as an operating
  // system's efivarfs reads each name it lists): the driver then answers a
  // read of the name it has just listed without walking its stores again.
  // each must leave the variable in place: the listing goes on from its name
  // (a read the access policy makes read-once, due only after
  // ExitBootServices, would end the listing there).
  Enumeration Enumerate(const std::function<void(const VariableName&)>& each = {});

  // Violations the platform or the flash recorded since the last call, each once.
  std::vector<std::string> NewViolations();

 private:
  Session() = default;
  sim::DriverImage Image() const;

  // The image driver outlives the machine: ending a boot calls its reset.
  std::unique_ptr<loader::ImageDriver> driver_;
  std::unique_ptr<sim::Machine> machine_;
  std::map<std::string, size_t> reported_;
  // Where Get has the driver write a value (kept sized between reads).
  std::vector<UINT8> value_;
};

}  // namespace tool
