/*
 * Reads restic's JSON without failing: parse_lenient turns anything that is not one whole JSON
 * document into null, and the member helpers each look a key up through member and fall back to an
 * empty string, zero, an empty list or no value when the key is absent or holds another kind.
 */
#include "backup/restic_json.h"

#include <utility>

#include "backup/repository.h"

namespace zarvo {

using nlohmann::json;

json parse_lenient(std::string_view text) {
  try {
    // The false argument turns parse errors into a discarded value instead of a throw, so
    // malformed or trailing text ends up as null.
    json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return json();
    return doc;
  } catch (const json::exception&) {
    return json();
  }
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string string_member(const json& object, const char* key) {
  const json* value = member(object, key);
  return value && value->is_string() ? value->get_ref<const std::string&>() : std::string();
}

std::uint64_t count_member(const json& object, const char* key) {
  const json* value = member(object, key);
  // A negative or fractional number, such as -3 or 2.5, is not unsigned and reads as 0.
  return value && value->is_number_unsigned() ? value->get<std::uint64_t>() : 0;
}

std::vector<std::string> string_list_member(const json& object, const char* key) {
  std::vector<std::string> out;
  const json* value = member(object, key);
  if (!value || !value->is_array()) return out;
  for (const json& element : *value) {
    if (auto text = json_string_value(element)) out.push_back(std::move(*text));
  }
  return out;
}

std::optional<std::string> json_string_value(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace zarvo
