// The policy provider: the platform component that hands the variable driver
// its access-policy table at start-up. It installs POLICY_PROVIDER_PROTOCOL
// (slot 0 the revision, slot 1 GetPolicyData) in boot-services pool and
// answers GetPolicyData(This, DataGuid, Table, Size) from a 64-byte table the
// test gives it. It records every call with its arguments as received, the
// size offered in particular, so a test can show what the driver asked for.
//
// Like a real provider it can also misbehave: answer an error without writing
// anything, or write the first bytes of its table and then fail, which is what
// a provider that breaks down half-way leaves behind. Without a provider the
// protocol is simply not installed.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "driver/platform/firmware.h"

namespace sim {

inline constexpr size_t kPolicyTableBytes = 64;
using PolicyTableBytes = std::array<UINT8, kPolicyTableBytes>;

enum class PolicyAnswer : uint8_t {
  // The table is copied into the caller's buffer; EFI_SUCCESS.
  Table,
  // Nothing is written; FailStatus.
  Fail,
  // The first PartialBytes bytes of the table are written, then FailStatus.
  WritePartThenFail,
};

struct PolicyProviderBehaviour {
  PolicyAnswer Answer = PolicyAnswer::Table;
  PolicyTableBytes Table = {};  // all zero: a table with Count 0
  EFI_STATUS FailStatus = EFI_DEVICE_ERROR;
  size_t PartialBytes = 16;
};

struct PolicyCall {
  // The arguments as received.
  POLICY_PROVIDER_PROTOCOL* This = nullptr;
  const EFI_GUID* DataGuidPointer = nullptr;
  VOID* Table = nullptr;
  UINT32* SizePointer = nullptr;
  std::optional<EFI_GUID> DataGuid;   // a copy, when the pointer was not NULL
  std::optional<UINT32> SizeOffered;  // *Size on entry, when Size was not NULL
  UINT32 SizeLeft = 0;                // *Size on return (0 when Size was NULL)
  size_t BytesWritten = 0;            // bytes of the caller's table written
  EFI_STATUS Status = EFI_SUCCESS;
};

class PolicyProvider {
 public:
  // Allocates the interface from boot-services pool and installs it on a new
  // handle with the current Platform. nullptr, with *status, without a
  // Platform, when a provider already exists, or on a failed installation.
  static std::unique_ptr<PolicyProvider> Install(const PolicyProviderBehaviour& behaviour = {},
                                                 EFI_STATUS* status = nullptr);
  // Later calls through the interface are recorded as violations.
  ~PolicyProvider();
  PolicyProvider(const PolicyProvider&) = delete;
  PolicyProvider& operator=(const PolicyProvider&) = delete;

  POLICY_PROVIDER_PROTOCOL* Interface() const { return interface_; }
  EFI_HANDLE Handle() const { return handle_; }

  const PolicyProviderBehaviour& Behaviour() const { return behaviour_; }
  void SetBehaviour(const PolicyProviderBehaviour& behaviour) { behaviour_ = behaviour; }

  const std::vector<PolicyCall>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  // The revision slot 0 carries.
  static constexpr UINT64 kRevision = 0x00010000;

  struct Thunks;

 private:
  explicit PolicyProvider(const PolicyProviderBehaviour& behaviour) : behaviour_(behaviour) {}

  POLICY_PROVIDER_PROTOCOL* interface_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  PolicyProviderBehaviour behaviour_;
  std::vector<PolicyCall> calls_;
};

}  // namespace sim
