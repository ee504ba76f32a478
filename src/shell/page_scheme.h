// The page scheme: serves the embedded page files to the views of one web context.
#pragma once

#include <webkit2/webkit2.h>

#include <vector>

#include "shell/shell.h"

namespace zarvo::shell::detail {

// Registers the scheme on `context`, served from `files`, which outlive the context.
void register_page_scheme(WebKitWebContext* context, const std::vector<EmbeddedFile>* files);

}  // namespace zarvo::shell::detail
