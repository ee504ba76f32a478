// Embedded page files, media types and the capability check: the shell's parts that need no
// display.
#include <brotli/decode.h>

#include <array>
#include <utility>

#include "common/log.h"
#include "shell/shell.h"

namespace zarvo::shell {

// Finds the first entry whose key equals `key` exactly and Brotli-decompresses it through a 16 KiB
// buffer. Returns none when no entry matches, when the decoder cannot be created, or when the data
// is not one complete stream.
std::optional<std::string> embedded_file(const std::vector<EmbeddedFile>& table,
                                         std::string_view key) {
  for (const EmbeddedFile& file : table) {
    if (file.key != key) continue;
    std::string out;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    const std::uint8_t* next_in = file.data;
    std::size_t avail_in = file.size;
    std::array<std::uint8_t, 16384> chunk{};
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The result starts as "needs more output", so at least one decode call runs. The loop ends on
    // success, on an error, or on a need for more input, which cannot be met because all input is
    // given at once.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      std::uint8_t* next_out = chunk.data();
      std::size_t avail_out = chunk.size();
      result =
          BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      // Appends what this call produced: the buffer size minus the space it left unused.
      out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    }
    BrotliDecoderDestroyInstance(state);
    // Anything but a complete stream (damaged or truncated data) yields no file.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) {
      log::lib()->error("embedded file {} is damaged", key);
      return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

std::string_view media_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},      {".htm", "text/html"},    {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},     {".json", "application/json"},
      {".svg", "image/svg+xml"},   {".png", "image/png"},    {".ico", "image/x-icon"},
      {".txt", "text/plain"},      {".woff2", "font/woff2"}, {".wasm", "application/wasm"},
  };
  // Only the last path segment's extension counts. "a.b/c" has none and falls back to the generic
  // type; "lib/x.min.js" gives ".js". Matching is case-sensitive, so ".PNG" is unknown.
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot);
    for (const auto& [known, type] : kTypes) {
      if (ext == known) return type;
    }
  }
  return "application/octet-stream";
}

// An operation missing from the capability, or with no patterns, allows no label.
bool capability_allows(const Capability& capability, std::string_view operation,
                       std::string_view label) {
  const auto it = capability.find(operation);
  if (it == capability.end()) return false;
  for (const std::string& pattern : it->second) {
    // A trailing '*' matches by prefix: "main*" allows "main" and "main-2", and a lone "*" allows
    // every label. Other patterns must equal the label, so an empty pattern matches only an empty
    // label.
    if (!pattern.empty() && pattern.back() == '*') {
      const std::string_view prefix(pattern.data(), pattern.size() - 1);
      if (label.substr(0, prefix.size()) == prefix) return true;
    } else if (pattern == label) {
      return true;
    }
  }
  return false;
}

}  // namespace zarvo::shell
