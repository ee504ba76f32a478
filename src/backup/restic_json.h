// Lenient reading of restic's JSON output: what is not there, or not of the expected kind,
// reads as empty or zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo {

// The one JSON document of `text`, or null when the text is anything else.
nlohmann::json parse_lenient(std::string_view text);

// The member `key` of an object; none for a missing member or a value that is no object.
const nlohmann::json* member(const nlohmann::json& object, const char* key);

// A text member's value, else "".
std::string string_member(const nlohmann::json& object, const char* key);

// A JSON number written without sign, fraction or exponent and below 2^64 (what the parser
// stores as an unsigned number), else 0.
std::uint64_t count_member(const nlohmann::json& object, const char* key);

// The text elements of a list member, in order; the others are skipped.
std::vector<std::string> string_list_member(const nlohmann::json& object, const char* key);

}  // namespace zarvo
