// Any byte string through the configuration reader: it must never crash, hang or leak, a fault
// description must be one line of valid UTF-8 whatever the file holds, and a record it accepts
// must come back unchanged through both written forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "config/config.h"

namespace {

void expect_one_line(const std::string& text) {
  if (text.find_first_of("\n\r") != std::string::npos || !zarvo::is_valid_utf8(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  expect_one_line(zarvo::quoted_text(text));
  const auto parsed = zarvo::parse_config(text);
  if (!parsed.ok()) {
    expect_one_line(parsed.error());
    return 0;
  }
  for (const std::string& written :
       {zarvo::serialize_config_pretty(*parsed), zarvo::serialize_config_compact(*parsed)}) {
    const auto again = zarvo::parse_config(written);
    if (!again.ok() || !(*again == *parsed)) std::abort();
  }
  return 0;
}
