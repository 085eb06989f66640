// One JSON object a line, built field by field. Only what the tool prints:
// strings, numbers, booleans, and nested objects and arrays given as JSON text
// that another JsonObject or JsonArray made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

// A JSON string literal for UTF-8 text, control characters escaped.
std::string JsonQuote(const std::string& text);
// A JSON string literal for a UTF-16 name; a surrogate that is not part of a
// pair becomes its \uXXXX escape.
std::string JsonQuote16(const std::u16string& text);

class JsonObject {
 public:
  JsonObject& Add(const std::string& key, const std::string& value);
  JsonObject& Add(const std::string& key, const char* value) { return Add(key, std::string(value)); }
  JsonObject& Add(const std::string& key, uint64_t value);
  JsonObject& Add(const std::string& key, uint32_t value) { return Add(key, static_cast<uint64_t>(value)); }
  JsonObject& Add(const std::string& key, int value) { return Add(key, static_cast<uint64_t>(value)); }
  JsonObject& AddBool(const std::string& key, bool value);
  // `json` is already JSON text (an object, an array, a literal).
  JsonObject& AddRaw(const std::string& key, const std::string& json);
  std::string Text() const { return "{" + body_ + "}"; }

 private:
  void Key(const std::string& key);
  std::string body_;
};

class JsonArray {
 public:
  JsonArray& AddRaw(const std::string& json);
  JsonArray& Add(const std::string& value) { return AddRaw(JsonQuote(value)); }
  bool Empty() const { return body_.empty(); }
  std::string Text() const { return "[" + body_ + "]"; }

 private:
  std::string body_;
};

}  // namespace tool
