/*
 * Marks the begin or end of a named measurement through the platform's performance protocol. Both
 * entry points share one path, which checks the boot phase, locates the recorder and calls the
 * chosen slot.
 */
#include "driver/base/measurement.h"

namespace {

enum MeasurementEdge { MEASUREMENT_BEGIN, MEASUREMENT_END };

EFI_STATUS Measure(MeasurementEdge Edge, const CHAR16 *Token) {
  // Boot services, and with them the recorder, are gone at runtime.
  if (gModule.AtRuntime || gModule.BootServices == NULL) return EFI_UNSUPPORTED;

  VOID *located = NULL;
  const EFI_STATUS status = gModule.BootServices->LocateProtocol(&PERFORMANCE_PROTOCOL_GUID, NULL, &located);
  if (EFI_ERROR(status)) return status;
  // Guards the slot reads below against a success that delivered no pointer.
  if (located == NULL) return EFI_NOT_FOUND;

  PerformanceProtocol *recorder = static_cast<PerformanceProtocol *>(located);
  const PERFORMANCE_MEASURE slot = Edge == MEASUREMENT_BEGIN ? recorder->BeginMeasure : recorder->EndMeasure;
  if (slot == NULL) return EFI_UNSUPPORTED;
  // Begin and end pass the same arguments, so Token is what pairs them.
  return slot(recorder, NULL, Token, NULL, 0);
}

}  // namespace

EFI_STATUS StartMeasurement(const CHAR16 *Token) { return Measure(MEASUREMENT_BEGIN, Token); }

EFI_STATUS EndMeasurement(const CHAR16 *Token) { return Measure(MEASUREMENT_END, Token); }
