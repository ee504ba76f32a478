// What every command body has in common: it takes the application handle and its typed
// arguments, and answers a JSON value (null for none) or the error text the page shows.
// Only the dispatcher reads the page's JSON arguments.
#pragma once

#include <string>

#include "common/result.h"
#include "lib/app.h"
#include "shell/shell.h"

namespace zarvo::lib::commands {

using Json = shell::Json;
using Reply = Result<Json>;

// An answer already written as JSON text: one value, in UTF-8. For an answer so large that
// building its JSON value and then writing that would cost more than writing the text.
struct JsonText {
  std::string text;
};
using TextReply = Result<JsonText>;

// Null for success, else the error text.
inline Reply null_or_error(const Status& status) {
  if (!status) return make_error(status.error());
  return Json(nullptr);
}

}  // namespace zarvo::lib::commands
