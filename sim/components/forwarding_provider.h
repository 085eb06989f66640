// The forwarding-variable provider: the platform component that serves the
// variables of FORWARDED_VENDOR_GUID in place of the driver's stores. It
// installs FORWARDING_VARIABLE_PROTOCOL (slot 0 ForwardSetVariable, slot 1
// ForwardGetVariable, the signatures of SetVariable and GetVariable, no This)
// in runtime pool, keeps its variables for the boot like a plain store, and
// records every call with its arguments exactly as received, so a test can
// show that the driver passes them on unchanged. Without a provider the
// protocol is simply not installed.
//
// It behaves as a runtime driver: the slots hold runtime entry points
// (sim/firmware/runtime_thunks.h), and at the switch to virtual addressing its own
// notification converts the slots and its pointer to the interface, so
// Interface() gives the new address afterwards; a caller converts only its
// own pointer to the interface.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/platform/firmware.h"

namespace sim {

struct ForwardingCall {
  bool IsSet = false;  // ForwardSetVariable; otherwise ForwardGetVariable
  // The arguments as received.
  CHAR16* VariableName = nullptr;
  EFI_GUID* VendorGuid = nullptr;
  UINT32* AttributesPointer = nullptr;  // Get
  UINT32 Attributes = 0;                // Set
  UINTN* DataSizePointer = nullptr;     // Get
  UINTN DataSize = 0;                   // Set: the argument; Get: *DataSize on entry (0 when NULL)
  VOID* Data = nullptr;
  // Copies taken on entry, when the pointers allowed.
  std::u16string Name;
  std::optional<EFI_GUID> Guid;
  std::vector<UINT8> SetData;  // Set: the DataSize bytes at Data
  EFI_STATUS Status = EFI_SUCCESS;
};

class ForwardingProvider {
 public:
  struct Variable {
    UINT32 Attributes = 0;
    std::vector<UINT8> Data;
  };

  // Allocates the interface from runtime pool and installs it on a new
  // handle with the current Platform. nullptr, with *status, without a
  // Platform, when one provider already exists, or on a failed installation.
  static std::unique_ptr<ForwardingProvider> Install(EFI_STATUS* status = nullptr);
  // Later calls through the interface are recorded as violations.
  ~ForwardingProvider();
  ForwardingProvider(const ForwardingProvider&) = delete;
  ForwardingProvider& operator=(const ForwardingProvider&) = delete;

  FORWARDING_VARIABLE_PROTOCOL* Interface() const { return interface_; }
  EFI_HANDLE Handle() const { return handle_; }

  // The store, for tests that preload or inspect it.
  void Put(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, std::vector<UINT8> data);
  const Variable* Find(const std::u16string& name, const EFI_GUID& guid) const;
  size_t VariableCount() const { return variables_.size(); }

  // Every call answers `status` without touching the store (its outputs
  // untouched too), until AnswerNormally.
  void AnswerWith(EFI_STATUS status) { forced_ = status; }
  void AnswerNormally() { forced_.reset(); }

  const std::vector<ForwardingCall>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  struct Thunks;

 private:
  ForwardingProvider() = default;
  using Key = std::pair<std::u16string, std::array<UINT8, 16>>;
  static Key MakeKey(const std::u16string& name, const EFI_GUID& guid);

  FORWARDING_VARIABLE_PROTOCOL* interface_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  EFI_EVENT virtualEvent_ = nullptr;
  std::map<Key, Variable> variables_;
  std::optional<EFI_STATUS> forced_;
  std::vector<ForwardingCall> calls_;
};

}  // namespace sim
