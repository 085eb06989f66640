/*
 * Provides a performance protocol whose begin and end calls are kept as a list of measurements.
 * The slots find their recorder through one global pointer, which Install sets and the destructor
 * clears, so one recorder at a time can receive calls. Both slots share one function that copies
 * the strings as UTF-8, so a measurement does not depend on the caller's buffers.
 */
#include "sim/components/performance_recorder.h"

#include <cstring>

#include "sim/base/violation_log.h"
#include "sim/firmware/platform.h"
#include "sim/components/provider_interface.h"

namespace sim {
namespace {

PerformanceRecorder* gRecorder = nullptr;

// A string longer than this has lost its terminator.
constexpr size_t MAX_TEXT_CHARS = 4096;

// Encodes one code point as UTF-8, six bits to each continuation byte. 0x20AC takes the three-byte
// branch and becomes E2 82 AC.
void Append(std::string& out, UINT32 c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string Utf8(const CHAR16* text) {
  std::string out;
  if (text == nullptr) return out;
  for (size_t i = 0; i < MAX_TEXT_CHARS && text[i] != 0; ++i) {
    const UINT32 c = text[i];
    // A surrogate pair makes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. Reading text[i + 1] stays within the string because text[i] is not the terminator.
    if (c >= 0xD800 && c < 0xDC00 && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      Append(out, 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      // Half a pair on its own has no valid encoding, so the replacement character stands in for
      // it.
      Append(out, 0xFFFD);
    } else {
      Append(out, c);
    }
  }
  return out;
}

struct PerformanceRecorder::Thunks {
  static EFI_STATUS Record(bool begin, PERFORMANCE_PROTOCOL* This, EFI_HANDLE Handle, const CHAR16* Token,
                           const CHAR16* Host, UINT64 Ticker) {
    PerformanceRecorder* self = gRecorder;
    if (self == nullptr || This != self->interface_) {
      RecordViolation(std::string(begin ? "BeginMeasure" : "EndMeasure") +
                      (self == nullptr ? " called after its recorder was removed"
                                       : " called with a This that is not the recorder's interface"));
      return EFI_INVALID_PARAMETER;
    }
    Measurement m;
    m.Begin = begin;
    m.Handle = Handle;
    // A NULL string leaves the optional empty, which keeps it distinct from an empty string;
    // Sequence prints a NULL token as "(null)".
    if (Token != nullptr) m.Token = Utf8(Token);
    if (Host != nullptr) m.Host = Utf8(Host);
    m.Ticker = Ticker;
    // A forced status changes only what the caller gets back; the measurement is recorded all the
    // same.
    m.Status = self->forced_.value_or(EFI_SUCCESS);
    self->measurements_.push_back(m);
    return m.Status;
  }
  static EFI_STATUS EFIAPI BeginMeasure(PERFORMANCE_PROTOCOL* This, EFI_HANDLE Handle, const CHAR16* Token,
                                        const CHAR16* Host, UINT64 Ticker) {
    return Record(true, This, Handle, Token, Host, Ticker);
  }
  static EFI_STATUS EFIAPI EndMeasure(PERFORMANCE_PROTOCOL* This, EFI_HANDLE Handle, const CHAR16* Token,
                                      const CHAR16* Host, UINT64 Ticker) {
    return Record(false, This, Handle, Token, Host, Ticker);
  }
};

std::unique_ptr<PerformanceRecorder> PerformanceRecorder::Install(EFI_STATUS* status) {
  EFI_STATUS ignored;
  if (status == nullptr) status = &ignored;
  Platform* platform = nullptr;
  auto* interface =
      AllocateProviderInterface<PERFORMANCE_PROTOCOL>(EfiBootServicesData, gRecorder != nullptr, status, &platform);
  if (interface == nullptr) return nullptr;
  interface->BeginMeasure = &Thunks::BeginMeasure;
  interface->EndMeasure = &Thunks::EndMeasure;
  std::unique_ptr<PerformanceRecorder> self(new PerformanceRecorder());
  self->interface_ = interface;
  // Set before the installation, since a notification run by it may already call the interface. If
  // the installation fails, destroying self clears the pointer again.
  gRecorder = self.get();
  *status = platform->InstallProtocol(&self->handle_, PERFORMANCE_PROTOCOL_GUID, interface);
  if (EFI_ERROR(*status)) return nullptr;
  return self;
}

PerformanceRecorder::~PerformanceRecorder() {
  if (gRecorder == this) gRecorder = nullptr;
}

std::vector<std::string> PerformanceRecorder::Sequence() const {
  std::vector<std::string> out;
  for (const Measurement& m : measurements_) {
    out.push_back(std::string(m.Begin ? "begin " : "end ") + m.Token.value_or("(null)"));
  }
  return out;
}

}  // namespace sim
