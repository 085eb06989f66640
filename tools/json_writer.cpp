/*
 * Builds JSON text by appending. JsonObject and JsonArray hold their members without the outer
 * brackets in body_, and Text() adds those, so members come out in the order of the calls. An
 * empty body_ means that no comma is due yet. Text given to AddRaw goes in unchecked.
 */
#include "tools/json_writer.h"

#include <cstdio>

#include "tools/value_text.h"

namespace tool {

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // As a signed char, a UTF-8 byte from 0x80 up would be negative and pass the c < 0x20 test;
    // unsigned, it is copied unchanged.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string JsonQuote16(const std::u16string& text) {
  // Valid pairs and every other character go through UTF-8; a surrogate
  // that is not part of a pair has no UTF-8 form, and JSON's own escape
  // keeps it exactly.
  std::string out = "\"";
  std::u16string run;
  auto flush = [&] {
    const std::string quoted = JsonQuote(Utf16ToUtf8(run));
    // Drops the quotes JsonQuote put around the run; an empty run gives two quotes and adds
    // nothing.
    out += quoted.substr(1, quoted.size() - 2);
    run.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    // D83D DE00 is a pair and goes into the run whole, the ++i stepping over its second half. D83D
    // before "a" falls to the next branch.
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      run.push_back(unit);
      run.push_back(text[++i]);
    } else if (high || low) {
      // Writes the text before the surrogate first, to keep the order.
      flush();
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
      out += escaped;
    } else {
      run.push_back(unit);
    }
  }
  flush();
  return out + "\"";
}

void JsonObject::Key(const std::string& key) {
  if (!body_.empty()) body_ += ",";
  body_ += JsonQuote(key) + ":";
}

JsonObject& JsonObject::Add(const std::string& key, const std::string& value) {
  Key(key);
  body_ += JsonQuote(value);
  return *this;
}

JsonObject& JsonObject::Add(const std::string& key, uint64_t value) {
  Key(key);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::AddBool(const std::string& key, bool value) {
  Key(key);
  body_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::AddRaw(const std::string& key, const std::string& json) {
  Key(key);
  body_ += json;
  return *this;
}

JsonArray& JsonArray::AddRaw(const std::string& json) {
  if (!body_.empty()) body_ += ",";
  body_ += json;
  return *this;
}

}  // namespace tool
