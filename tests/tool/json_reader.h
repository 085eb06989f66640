// A JSON reader for checking the tool's output field by field. It parses with
// the JSON library but is written apart from the tool's own writer, so a test
// reads what the tool printed the way any consumer would.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tooltest {

class Json {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  // nullopt (with the reason) for text that is not exactly one JSON value.
  static std::optional<Json> Parse(const std::string& text, std::string* error = nullptr);

  Kind Type() const { return kind_; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsNumber() const { return kind_ == Kind::Number; }
  bool IsArray() const { return kind_ == Kind::Array; }
  bool IsObject() const { return kind_ == Kind::Object; }

  const std::string& Str() const { return string_; }  // UTF-8
  uint64_t Num() const { return number_; }            // non-negative integers only
  bool Bool() const { return bool_; }
  const std::vector<Json>& Items() const { return items_; }
  const std::vector<std::pair<std::string, Json>>& Fields() const { return fields_; }

  bool Has(const std::string& key) const { return Find(key) != nullptr; }
  const Json* Find(const std::string& key) const;
  // The field, or a Null value when it is absent.
  const Json& operator[](const std::string& key) const;
  const Json& operator[](size_t index) const;
  size_t Size() const { return kind_ == Kind::Array ? items_.size() : fields_.size(); }
  std::vector<std::string> Keys() const;

 private:
  friend class JsonParser;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  uint64_t number_ = 0;
  std::string string_;
  std::vector<Json> items_;
  std::vector<std::pair<std::string, Json>> fields_;
};

// Every non-empty line of `text` as a JSON value; a line that does not parse
// is reported as a test failure and skipped.
std::vector<Json> JsonLines(const std::string& text);

}  // namespace tooltest
