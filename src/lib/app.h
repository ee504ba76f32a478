// The application handle of the desktop side: the shell, its tray service and the engine's
// handle. A bundle of pointers, cheap to copy into a task.
#pragma once

#include "engine/app_handle.h"

namespace zarvo::shell {
class Application;
class TrayService;
}  // namespace zarvo::shell

namespace zarvo::lib {

struct App {
  shell::Application* shell = nullptr;
  shell::TrayService* trays = nullptr;
  AppHandle engine;
};

}  // namespace zarvo::lib
