#include "engine/app_handle.h"

#include <thread>

namespace zarvo {

AppHandle make_app_handle(ConfigState& config, Runtime& runtime, SecretStore& secrets,
                          platform::ProcessLauncher& processes, platform::TaskRuntime& tasks,
                          Clock& clock, EventSink& events, TrayRefresher& tray,
                          ProgramLocation& program) {
  return AppHandle{&config, &runtime, &secrets, &processes, &tasks,
                   &clock,  &events,  &tray,    &program};
}

UtcTime SystemClock::now() { return utc_now(); }

void SystemClock::sleep_for(std::chrono::nanoseconds d) {
  // std::this_thread::sleep_for waits on the steady clock, so a wall-clock change does not
  // shorten or stretch it.
  std::this_thread::sleep_for(d);
}

}  // namespace zarvo
