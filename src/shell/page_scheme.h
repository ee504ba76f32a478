// The page scheme: serves the embedded page files to the views of one web context, and keeps
// the views from loading anything else.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <vector>

#include "common/result.h"
#include "shell/shell.h"

namespace zarvo::shell::detail {

// Registers the scheme on `context`, served from `files`, which outlive the context.
void register_page_scheme(WebKitWebContext* context, const std::vector<EmbeddedFile>* files);

// A content filter that refuses every load of a view (documents, frames, scripts, images,
// fetches, WebSockets...) that does not go to the page's origin. Compiling it runs the main
// context until it is ready, so call it before the loop runs.
struct ContentFilterUnref {
  void operator()(WebKitUserContentFilter* filter) const {
    webkit_user_content_filter_unref(filter);
  }
};
using ContentFilterPtr = std::unique_ptr<WebKitUserContentFilter, ContentFilterUnref>;

Result<ContentFilterPtr> make_page_filter();

}  // namespace zarvo::shell::detail
