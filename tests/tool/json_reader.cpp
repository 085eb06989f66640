#include "json_reader.h"

#include <gtest/gtest.h>

namespace tooltest {

class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : text_(text) {}

  bool Document(Json* out, std::string* error) {
    if (!Value(out, 0)) {
      *error = error_ + " at byte " + std::to_string(at_);
      return false;
    }
    Blanks();
    if (at_ != text_.size()) {
      *error = "text after the value at byte " + std::to_string(at_);
      return false;
    }
    return true;
  }

 private:
  bool Fail(const std::string& what) {
    error_ = what;
    return false;
  }
  void Blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  bool Literal(const char* word) {
    const std::string w = word;
    if (text_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  static void PutUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool Hex4(uint32_t* value) {
    if (at_ + 4 > text_.size()) return Fail("short \\u escape");
    *value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return Fail("bad \\u escape");
      *value = *value << 4 | static_cast<uint32_t>(d);
    }
    return true;
  }
  bool String(std::string* out) {
    if (at_ >= text_.size() || text_[at_] != '"') return Fail("expected a string");
    ++at_;
    out->clear();
    while (at_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return Fail("a control character inside a string");
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (at_ >= text_.size()) break;
      const char e = text_[at_++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && text_.compare(at_, 2, "\\u") == 0) {
            const size_t save = at_;
            at_ += 2;
            uint32_t low = 0;
            if (Hex4(&low) && low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              at_ = save;
            }
          }
          PutUtf8(*out, cp);
          break;
        }
        default: return Fail("bad escape");
      }
    }
    return Fail("unterminated string");
  }
  bool Value(Json* out, int depth) {
    if (depth > 64) return Fail("nested too deeply");
    Blanks();
    if (at_ >= text_.size()) return Fail("expected a value");
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      out->kind_ = Json::Kind::Object;
      Blanks();
      if (at_ < text_.size() && text_[at_] == '}') {
        ++at_;
        return true;
      }
      for (;;) {
        Blanks();
        std::string key;
        if (!String(&key)) return false;
        for (const auto& field : out->fields_) {
          if (field.first == key) return Fail("duplicate key " + key);
        }
        Blanks();
        if (at_ >= text_.size() || text_[at_] != ':') return Fail("expected ':'");
        ++at_;
        Json value;
        if (!Value(&value, depth + 1)) return false;
        out->fields_.emplace_back(key, std::move(value));
        Blanks();
        if (at_ < text_.size() && text_[at_] == ',') {
          ++at_;
          continue;
        }
        if (at_ < text_.size() && text_[at_] == '}') {
          ++at_;
          return true;
        }
        return Fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      ++at_;
      out->kind_ = Json::Kind::Array;
      Blanks();
      if (at_ < text_.size() && text_[at_] == ']') {
        ++at_;
        return true;
      }
      for (;;) {
        Json value;
        if (!Value(&value, depth + 1)) return false;
        out->items_.push_back(std::move(value));
        Blanks();
        if (at_ < text_.size() && text_[at_] == ',') {
          ++at_;
          continue;
        }
        if (at_ < text_.size() && text_[at_] == ']') {
          ++at_;
          return true;
        }
        return Fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      out->kind_ = Json::Kind::String;
      return String(&out->string_);
    }
    if (Literal("true")) {
      out->kind_ = Json::Kind::Bool;
      out->bool_ = true;
      return true;
    }
    if (Literal("false")) {
      out->kind_ = Json::Kind::Bool;
      return true;
    }
    if (Literal("null")) return true;
    if (c >= '0' && c <= '9') {
      out->kind_ = Json::Kind::Number;
      if (c == '0' && at_ + 1 < text_.size() && text_[at_ + 1] >= '0' && text_[at_ + 1] <= '9')
        return Fail("a number with a leading zero");
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
        out->number_ = out->number_ * 10 + static_cast<uint64_t>(text_[at_++] - '0');
      }
      if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E'))
        return Fail("the tool prints only whole numbers");
      return true;
    }
    return Fail(std::string("unexpected '") + c + "'");
  }

  const std::string& text_;
  size_t at_ = 0;
  std::string error_;
};

std::optional<Json> Json::Parse(const std::string& text, std::string* error) {
  Json value;
  std::string why;
  JsonParser parser(text);
  if (!parser.Document(&value, &why)) {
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
