// Compact JSON text of a record built with its keys in order.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zarvo {

// Bytes that are not UTF-8 (restic's output, file names) become U+FFFD instead of throwing.
inline std::string to_compact_json(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zarvo
