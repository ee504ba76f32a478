// One running copy per user session, through the toolkit's own single instance. Main thread.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/result.h"
#include "platform/glib_ptr.h"
#include "shell/shell.h"
#include "shell/shell_private.h"

namespace zarvo::shell::detail {

class SingleInstance {
 public:
  // How long a later start waits for the running copy's answers, in all.
  static constexpr std::chrono::seconds kAnswerTimeout{5};

  // The application id as a name on the session bus, held by the first copy for as long as it
  // runs and released by the bus when it ends, however it ends. A later start finds it taken
  // and, with `show_running`, asks the running copy to activate, which runs `on_activate`
  // there. A copy that gives no answer within kAnswerTimeout is kUnresponsive.
  Result<InstanceRole> claim(const std::string& identifier, bool show_running,
                             std::function<void()> on_activate);

 private:
  Status activate_running(GCancellable* cancellable);

  platform::GObjectPtr<GApplication> instance_;
  std::function<void()> on_activate_;
  SignalConnection activated_;  // after instance_, so that it goes first
};

}  // namespace zarvo::shell::detail
