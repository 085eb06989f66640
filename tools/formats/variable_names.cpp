/*
 * Tries a command-line word as each of three naming forms and collects the readings that parse, so
 * an ambiguous word gives more than one.
 */
#include "tools/formats/variable_names.h"

#include "tools/formats/efivarfs.h"
#include "tools/text/value_text.h"

namespace tool {

std::vector<NameReading> NameReadings(const std::string& word) {
  constexpr size_t kGuidText = 36;
  std::vector<NameReading> readings;
  NameReading reading;
  if (ParseEfivarfsFileName(word, &reading.Name, &reading.Guid)) {
    reading.Form = NameForm::NameGuid;
    readings.push_back(reading);
  }
  reading = NameReading{};
  // The 36 characters of GUID text and the '-' must leave at least one for the name.
  if (word.size() > kGuidText + 1 && word[kGuidText] == '-' &&
      ParseGuid(word.substr(0, kGuidText), &reading.Guid, nullptr) &&
      Utf8ToUtf16(word.substr(kGuidText + 1), &reading.Name, nullptr)) {
    reading.Form = NameForm::GuidName;
    readings.push_back(reading);
  }
  reading = NameReading{};
  if (Utf8ToUtf16(word, &reading.Name, nullptr)) readings.push_back(reading);
  return readings;
}

}  // namespace tool
