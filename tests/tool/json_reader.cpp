// The reader parses with nlohmann's JSON library and keeps the document in a
// small value type of the tests' own. The tool writes its JSON with the same
// library but through its own code (tools/render/render.cpp), so this reader checks
// what the tool printed, not how it printed it; it is also stricter than the
// library alone: a key twice in one object, a negative or fractional number
// (the tool prints only whole numbers) and text after the value are refused.
#include "json_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

namespace tooltest {

using Parsed = nlohmann::ordered_json;

class JsonParser {
 public:
  static bool Document(const std::string& text, Json* out, std::string* error) {
    std::vector<std::set<std::string>> keys;  // of each object being read
    std::string duplicate;
    auto watch = [&](int, nlohmann::json::parse_event_t event, Parsed& parsed) {
      switch (event) {
        case nlohmann::json::parse_event_t::object_start: keys.emplace_back(); break;
        case nlohmann::json::parse_event_t::object_end: keys.pop_back(); break;
        case nlohmann::json::parse_event_t::key:
          if (!keys.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
            duplicate = parsed.get<std::string>();
          }
          break;
        default: break;
      }
      return true;
    };
    Parsed value;
    try {
      value = Parsed::parse(text, watch);
    } catch (const nlohmann::json::exception& e) {
      *error = e.what();
      return false;
    }
    if (!duplicate.empty()) {
      *error = "duplicate key " + duplicate;
      return false;
    }
    return Convert(value, out, error);
  }

 private:
  static bool Convert(const Parsed& in, Json* out, std::string* error) {
    switch (in.type()) {
      case Parsed::value_t::null: out->kind_ = Json::Kind::Null; return true;
      case Parsed::value_t::boolean:
        out->kind_ = Json::Kind::Bool;
        out->bool_ = in.get<bool>();
        return true;
      case Parsed::value_t::number_unsigned:
        out->kind_ = Json::Kind::Number;
        out->number_ = in.get<uint64_t>();
        return true;
      case Parsed::value_t::number_integer:
        if (in.get<int64_t>() >= 0) {
          out->kind_ = Json::Kind::Number;
          out->number_ = static_cast<uint64_t>(in.get<int64_t>());
          return true;
        }
        *error = "the tool prints only whole numbers, not " + in.dump();
        return false;
      case Parsed::value_t::number_float: *error = "the tool prints only whole numbers, not " + in.dump(); return false;
      case Parsed::value_t::string:
        out->kind_ = Json::Kind::String;
        out->string_ = in.get<std::string>();
        return true;
      case Parsed::value_t::array:
        out->kind_ = Json::Kind::Array;
        for (const Parsed& item : in) {
          Json value;
          if (!Convert(item, &value, error)) return false;
          out->items_.push_back(std::move(value));
        }
        return true;
      case Parsed::value_t::object:
        out->kind_ = Json::Kind::Object;
        for (auto it = in.begin(); it != in.end(); ++it) {
          Json value;
          if (!Convert(it.value(), &value, error)) return false;
          out->fields_.emplace_back(it.key(), std::move(value));
        }
        return true;
      default: *error = "a value JSON does not have"; return false;
    }
  }
};

std::optional<Json> Json::Parse(const std::string& text, std::string* error) {
  Json value;
  std::string why;
  if (!JsonParser::Document(text, &value, &why)) {
    if (error != nullptr) *error = why;
    return std::nullopt;
  }
  return value;
}

const Json* Json::Find(const std::string& key) const {
  for (const auto& field : fields_) {
    if (field.first == key) return &field.second;
  }
  return nullptr;
}

const Json& Json::operator[](const std::string& key) const {
  static const Json null;
  const Json* found = Find(key);
  return found != nullptr ? *found : null;
}

const Json& Json::operator[](size_t index) const {
  static const Json null;
  return index < items_.size() ? items_[index] : null;
}

std::vector<std::string> Json::Keys() const {
  std::vector<std::string> keys;
  for (const auto& field : fields_) keys.push_back(field.first);
  return keys;
}

std::vector<Json> JsonLines(const std::string& text) {
  std::vector<Json> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    std::string error;
    std::optional<Json> value = Json::Parse(line, &error);
    if (!value) {
      ADD_FAILURE() << "not a JSON line (" << error << "): " << line;
      continue;
    }
    lines.push_back(std::move(*value));
  }
  return lines;
}

}  // namespace tooltest
