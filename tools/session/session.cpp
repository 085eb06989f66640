#include "tools/session/session.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "driver/startup/driver_entry.h"
#include "driver/base/driver_state.h"
#include "tools/text/value_text.h"
#include "tools/session/fault_guard.h"
#if VARSTORE_TOOL_HAS_LOADER
#include "loader/image_driver.h"
#else
// A build without the image loader never makes one; the session's member
// only needs the type to be complete.
namespace loader {
class ImageDriver {};
}  // namespace loader
#endif

namespace tool {
namespace {

// The first buffers hold what variables usually hold; a longer name (a record
// has room for up to MAX_RECORD_SIZE - 32 bytes of it) or value is asked for
// again with the size the driver answers, up to the largest buffers, which
// only a misbehaving driver would ask for.
constexpr UINTN kFirstNameBuffer = 1024;
constexpr UINTN kLargestNameBuffer = 1u << 20;
constexpr UINTN kFirstDataBuffer = 4096;
constexpr UINTN kLargestDataBuffer = 16u << 20;

// A listed name with its GUID's bytes, and its hash for the listing's check
// for repeats.
using NameKey = std::pair<std::u16string, std::array<UINT8, sizeof(EFI_GUID)>>;
struct NameKeyHash {
  size_t operator()(const NameKey& key) const {
    size_t hash = std::hash<std::u16string>()(key.first);
    for (UINT8 byte : key.second) hash = hash * 131 + byte;
    return hash;
  }
};

#if VARSTORE_TOOL_HAS_LOADER
// The driver image the fault guard reports on: the one session of the run.
const loader::ImageDriver* gGuarded = nullptr;

bool GuardedImageRange(uintptr_t* base, size_t* length) {
  if (gGuarded == nullptr || gGuarded->Loaded() == nullptr) return false;
  *base = reinterpret_cast<uintptr_t>(gGuarded->Loaded()->Base());
  *length = gGuarded->Loaded()->Pages() * 4096;
  return true;
}
#endif

}  // namespace

std::unique_ptr<Session> Session::Open(const ImageFile& image, const sim::MachineDescription& description,
                                       const std::string& driverFile, std::string* error) {
  std::unique_ptr<Session> session(new Session());
  if (!driverFile.empty()) {
#if VARSTORE_TOOL_HAS_LOADER
    std::string why;
    session->driver_ = loader::ImageDriver::Open(driverFile, &why);
    if (session->driver_ == nullptr) {
      if (error != nullptr) *error = "--driver " + driverFile + ": " + why;
      return nullptr;
    }
    gGuarded = session->driver_.get();
    GuardDriverFaults(GuardedImageRange);
#else
    if (error != nullptr) *error = "--driver is not available in this build (it has no image loader)";
    return nullptr;
#endif
  }
  std::string why;
  session->machine_ =
      image.Existed ? sim::Machine::FromImage(description, image.Bytes, &why) : sim::Machine::Create(description, &why);
  if (session->machine_ == nullptr) {
    if (error != nullptr) *error = "cannot build the machine for " + image.Path + ": " + why;
    return nullptr;
  }
  return session;
}

Session::~Session() {
#if VARSTORE_TOOL_HAS_LOADER
  if (gGuarded == driver_.get()) gGuarded = nullptr;
#endif
  // The machine goes first (its last boot ends), then the driver image.
  machine_.reset();
  driver_.reset();
}

sim::DriverImage Session::Image() const {
#if VARSTORE_TOOL_HAS_LOADER
  if (driver_ != nullptr) return driver_->Image();
#endif
  return sim::DriverImage{&DriverEntry, &ResetDriverImage};
}

EFI_STATUS Session::Boot() { return machine_->Boot(Image()); }

EFI_STATUS Session::Reboot() {
  machine_->PowerCycle();
  return machine_->Boot(Image());
}

const UINT8* Session::VolatileStore() const {
  if (driver_ != nullptr || !machine_->Booted()) return nullptr;
  if (gModule.State == nullptr || gModule.State->VolatileBase == nullptr) return nullptr;
  return gModule.State->VolatileBase;
}

EFI_STATUS Session::GetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data) {
  EFI_RUNTIME_SERVICES* services = machine_->RuntimeServices();
  if (services == nullptr || services->GetVariable == nullptr) return EFI_UNSUPPORTED;
  return services->GetVariable(name, guid, attributes, dataSize, data);
}

EFI_STATUS Session::GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  EFI_RUNTIME_SERVICES* services = machine_->RuntimeServices();
  if (services == nullptr || services->GetNextVariableName == nullptr) return EFI_UNSUPPORTED;
  return services->GetNextVariableName(nameSize, name, guid);
}

EFI_STATUS Session::SetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data) {
  EFI_RUNTIME_SERVICES* services = machine_->RuntimeServices();
  if (services == nullptr || services->SetVariable == nullptr) return EFI_UNSUPPORTED;
  return services->SetVariable(name, guid, attributes, dataSize, data);
}

EFI_STATUS Session::QueryVariableInfo(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                                      UINT64* maximumVariable) {
  EFI_RUNTIME_SERVICES* services = machine_->RuntimeServices();
  if (services == nullptr || services->QueryVariableInfo == nullptr) return EFI_UNSUPPORTED;
  return services->QueryVariableInfo(attributes, maximumStorage, remainingStorage, maximumVariable);
}

EFI_STATUS Session::Get(const std::u16string& name, const EFI_GUID& guid, UINT32* attributes,
                        std::vector<UINT8>* data) {
  std::u16string copy = name;
  EFI_GUID vendor = guid;
  // The driver writes into the session's one value buffer, which keeps its
  // room from one read to the next (a listing reads every variable); only the
  // value's own bytes are copied out.
  UINTN size = std::max<UINTN>(kFirstDataBuffer, value_.size());
  for (;;) {
    if (value_.size() < size) value_.resize(size);
    UINTN asked = size;
    const EFI_STATUS status = GetVariable(copy.data(), &vendor, attributes, &asked, value_.data());
    if (status == EFI_BUFFER_TOO_SMALL && asked > size && asked <= kLargestDataBuffer) {
      size = asked;
      continue;
    }
    if (status == EFI_SUCCESS && asked <= size) {
      data->assign(value_.begin(), value_.begin() + static_cast<std::ptrdiff_t>(asked));
    } else {
      data->clear();
    }
    return status;
  }
}

EFI_STATUS Session::Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                        const std::vector<UINT8>& data) {
  std::u16string copy = name;
  EFI_GUID vendor = guid;
  std::vector<UINT8> bytes = data;
  // A non-NULL pointer even for no data: DataSize says how much there is.
  if (bytes.empty()) bytes.reserve(1);
  return SetVariable(copy.data(), &vendor, attributes, data.size(), bytes.data());
}

Enumeration Session::Enumerate(const std::function<void(const VariableName&)>& each) {
  Enumeration result;
  std::vector<CHAR16> buffer(kFirstNameBuffer / sizeof(CHAR16), 0);
  EFI_GUID guid{};
  // The names met so far, keyed by the GUID's bytes: a repeat is noticed
  // without formatting every GUID as text, and by a hash rather than by
  // comparing names along a tree.
  std::unordered_set<NameKey, NameKeyHash> seen;
  seen.reserve(256);
  for (;;) {
    UINTN size = buffer.size() * sizeof(CHAR16);
    EFI_STATUS status = GetNextVariableName(&size, buffer.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL && size > buffer.size() * sizeof(CHAR16) && size <= kLargestNameBuffer) {
      // The name buffer must still hold the previous name for the retry.
      buffer.resize((size + 1) / sizeof(CHAR16), 0);
      continue;
    }
    if (status != EFI_SUCCESS) {
      result.Status = status;
      return result;
    }
    bool terminated = false;
    VariableName found;
    found.Name =
        Utf16FromBytes(reinterpret_cast<const UINT8*>(buffer.data()), buffer.size() * sizeof(CHAR16), &terminated);
    found.Guid = guid;
    std::array<UINT8, sizeof(EFI_GUID)> guidBytes;
    std::memcpy(guidBytes.data(), &guid, sizeof guid);
    if (!seen.insert({found.Name, guidBytes}).second) {
      result.Status = status;
      result.Repeated = true;
      return result;
    }
    result.Names.push_back(std::move(found));
    if (each) each(result.Names.back());
  }
}

std::vector<std::string> Session::NewViolations() {
  std::map<std::string, size_t> now;
  std::vector<std::string> fresh;
  for (const std::string& violation : machine_->Violations()) {
    if (++now[violation] > reported_[violation]) fresh.push_back(violation);
  }
  for (const auto& [text, count] : now) reported_[text] = std::max(reported_[text], count);
  return fresh;
}

}  // namespace tool
