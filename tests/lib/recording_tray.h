// A tray backend that records what the program shows and lets a test play the platform's
// events. Its record is guarded, so a test thread may read it while the main thread writes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/tray.h"

namespace zarvo::test {

struct TrayRecord {
  bool created = false;
  std::string id;
  std::string initial_tooltip;
  bool menu_on_left_click = true;
  shell::RgbaImage icon;
  std::string tooltip;
  std::vector<std::string> menu;  // "id:label", "-" for a separator
  int icon_sets = 0;
  shell::TrayEventTarget* target = nullptr;  // the icon, to play platform events
};

// The colour of the status disc of a tray image, as "#RRGGBB".
inline std::string disc_colour(const shell::RgbaImage& image) {
  if (image.width != 512 || image.height != 512) return "";
  const std::size_t at = (305u * 512u + 256u) * 4u;
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", image.pixels[at], image.pixels[at + 1],
                image.pixels[at + 2]);
  return text;
}

class RecordingTray final : public shell::TrayBackend {
 public:
  struct Shared {
    std::mutex mutex;
    TrayRecord record;
    TrayRecord snapshot() {
      std::lock_guard lock(mutex);
      return record;
    }
  };

  explicit RecordingTray(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  Result<std::unique_ptr<shell::TrayPlatformIcon>> create(const shell::TrayIconOptions& options,
                                                          shell::TrayEventTarget& target) override {
    std::lock_guard lock(shared_->mutex);
    TrayRecord& r = shared_->record;
    r.created = true;
    r.id = options.id;
    r.initial_tooltip = options.tooltip;
    r.tooltip = options.tooltip;
    r.menu_on_left_click = options.menu_on_left_click;
    r.icon = options.icon;
    r.menu = flatten(options.menu);
    r.target = &target;
    return std::unique_ptr<shell::TrayPlatformIcon>(new Icon(shared_));
  }

  static std::vector<std::string> flatten(const shell::TrayMenu& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu.items) {
      out.push_back(item.separator ? "-" : item.id + ":" + item.label);
    }
    return out;
  }

 private:
  class Icon final : public shell::TrayPlatformIcon {
   public:
    explicit Icon(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Status set_icon(const shell::RgbaImage& image) override {
      std::lock_guard lock(shared_->mutex);
      shared_->record.icon = image;
      ++shared_->record.icon_sets;
      return {};
    }
    Status set_tooltip(const std::string& tooltip) override {
      std::lock_guard lock(shared_->mutex);
      shared_->record.tooltip = tooltip;
      return {};
    }
    Status set_menu(const shell::TrayMenu& menu) override {
      std::lock_guard lock(shared_->mutex);
      shared_->record.menu = flatten(menu);
      return {};
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace zarvo::test
