#include "tools/session/flash_trace.h"

#include "tools/text/hex_format.h"

namespace tool {

std::string FlashAreaName(UINT64 imageOffset, const AreaPlacement& placement) {
  if (imageOffset >= placement.MainOffset && imageOffset - placement.MainOffset < placement.Length) return "MainStore";
  if (imageOffset >= placement.BackupOffset && imageOffset - placement.BackupOffset < placement.Length) {
    return "BackupArea";
  }
  return "outside the areas";
}

UINT64 FlashAreaOffset(UINT64 imageOffset, const AreaPlacement& placement) {
  if (imageOffset >= placement.MainOffset && imageOffset - placement.MainOffset < placement.Length) {
    return imageOffset - placement.MainOffset;
  }
  if (imageOffset >= placement.BackupOffset && imageOffset - placement.BackupOffset < placement.Length) {
    return imageOffset - placement.BackupOffset;
  }
  return imageOffset;
}

Json FlashOperationFields(const sim::FlashOperation& op, UINT64 number, bool startUp, UINT64 windowBase,
                          const AreaPlacement& placement) {
  const UINT64 imageOffset = op.Address - windowBase;
  Json fields = Json::object();
  fields["op"] = "flash";
  fields[startUp ? "start_up" : "n"] = number;
  fields["kind"] = op.Kind == sim::FlashOperationKind::Program ? "program" : "erase";
  fields["area"] = FlashAreaName(imageOffset, placement);
  fields["area_offset"] = FlashAreaOffset(imageOffset, placement);
  fields["image_offset"] = imageOffset;
  fields["length"] = op.Length;
  if (op.PowerFailed) {
    fields["power_failed"] = true;
    fields["applied"] = op.Applied;
  }
  if (op.DeviceFailed) fields["device_error"] = true;
  return fields;
}

std::string FlashOperationText(const Json& f) {
  std::string text = f.contains("start_up") ? "start-up #" + std::to_string(f["start_up"].get<UINT64>())
                                            : "#" + std::to_string(f["n"].get<UINT64>());
  const std::string area = f["area"].get<std::string>();
  text += " " + f["kind"].get<std::string>() + " ";
  if (area != "outside the areas") text += area + "+" + HexNumber(f["area_offset"].get<UINT64>()) + " (image ";
  else text += "outside the areas (image ";
  text += HexNumber(f["image_offset"].get<UINT64>()) + "), " + std::to_string(f["length"].get<UINT64>()) + " bytes";
  if (f.contains("power_failed")) {
    text += ", the power failed: " + std::to_string(f["applied"].get<UINT64>()) + " bytes applied";
  }
  if (f.contains("device_error")) text += ", EFI_DEVICE_ERROR";
  return text;
}

}  // namespace tool
