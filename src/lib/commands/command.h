// What every command body has in common: it takes the application handle and its typed
// arguments, and answers a JSON value (null for none) or the error text the page shows.
// Only the dispatcher reads the page's JSON arguments.
#pragma once

#include "common/result.h"
#include "lib/desktop.h"
#include "shell/shell.h"

namespace zarvo::lib::commands {

using Json = shell::Json;
using Reply = Result<Json>;

}  // namespace zarvo::lib::commands
