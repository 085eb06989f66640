// The performance recorder: installs PERFORMANCE_PROTOCOL and keeps every
// BeginMeasure and EndMeasure call in order, with the token converted to
// UTF-8, so a test can read the sequence of measured phases. It can be made
// to answer a failure status.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"

namespace sim {

struct Measurement {
  bool Begin = false;  // BeginMeasure; otherwise EndMeasure
  EFI_HANDLE Handle = nullptr;
  std::optional<std::string> Token;  // nullopt for a NULL token
  std::optional<std::string> Host;   // nullopt for a NULL host
  UINT64 Ticker = 0;
  EFI_STATUS Status = EFI_SUCCESS;
};

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8(const CHAR16* text);

class PerformanceRecorder {
 public:
  // Allocates the interface from boot-services pool and installs it on a new
  // handle with the current Platform. nullptr, with *status, without a
  // Platform, when a recorder already exists, or on a failed installation.
  static std::unique_ptr<PerformanceRecorder> Install(EFI_STATUS* status = nullptr);
  ~PerformanceRecorder();
  PerformanceRecorder(const PerformanceRecorder&) = delete;
  PerformanceRecorder& operator=(const PerformanceRecorder&) = delete;

  PERFORMANCE_PROTOCOL* Interface() const { return interface_; }
  EFI_HANDLE Handle() const { return handle_; }

  // Every later call is still recorded but answers `status`.
  void FailWith(EFI_STATUS status) { forced_ = status; }
  void Succeed() { forced_.reset(); }

  const std::vector<Measurement>& Measurements() const { return measurements_; }
  // The calls as "begin <token>" / "end <token>" ("(null)" for a NULL token).
  std::vector<std::string> Sequence() const;
  void Clear() { measurements_.clear(); }

  struct Thunks;

 private:
  PerformanceRecorder() = default;

  PERFORMANCE_PROTOCOL* interface_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  std::optional<EFI_STATUS> forced_;
  std::vector<Measurement> measurements_;
};

}  // namespace sim
