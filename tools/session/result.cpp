#include "tools/session/result.h"

#include "tools/text/value_text.h"

namespace tool {
Json NameValue(const std::u16string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const uint32_t unit = name[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<uint32_t>(name[i + 1]) - 0xDC00));
      ++i;
    } else {
      AppendUtf8(out, unit);  // a lone surrogate as its own three bytes
    }
  }
  return out;
}

std::u16string NameFromValue(const Json& value) {
  std::u16string out;
  if (!value.is_string()) return out;
  const std::string& text = value.get_ref<const std::string&>();
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t extra = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra != 0 && i + extra >= text.size()) break;  // a cut-off last character
    uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += extra + 1;
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace tool
