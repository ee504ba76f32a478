// Any byte string through the configuration reader: it must never crash, hang or leak, and a
// record it accepts must come back unchanged through both written forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = zarvo::parse_config(text);
  if (!parsed.ok()) return 0;
  for (const std::string& written :
       {zarvo::serialize_config_pretty(*parsed), zarvo::serialize_config_compact(*parsed)}) {
    const auto again = zarvo::parse_config(written);
    if (!again.ok() || !(*again == *parsed)) std::abort();
  }
  return 0;
}
