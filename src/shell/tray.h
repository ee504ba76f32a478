// The tray service: status icons with a tooltip and a menu, found again by id. It knows
// nothing of backups. The platform side sits behind TrayBackend: the system backend drives
// an app indicator (loaded at run time) or, when none loads, a GtkStatusIcon; tests hand in
// a backend of their own.
//
// Threads: everything here runs on the GTK main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/shell.h"

namespace zarvo::shell {

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;  // GTK accelerator syntax, e.g. "<Control>q"
  bool separator = false;
};

struct TrayMenu {
  std::vector<TrayMenuItem> items;
};

// An item; fails on an empty id, a label or id that is not UTF-8, or an accelerator that
// does not parse.
Result<TrayMenuItem> make_menu_item(std::string id, std::string label, bool enabled,
                                    std::optional<std::string> accelerator);
TrayMenuItem menu_separator();
// A menu of the items in order; fails when two items share an id.
Result<TrayMenu> make_menu(std::vector<TrayMenuItem> items);

// Decodes PNG (or any format gdk-pixbuf reads) into 8-bit RGBA.
Result<RgbaImage> decode_image(const std::uint8_t* data, std::size_t size);

enum class MouseButton { kLeft, kMiddle, kRight };
enum class MouseButtonState { kUp, kDown };

struct TrayIconEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  Kind kind = Kind::kClick;
  MouseButton button = MouseButton::kLeft;         // click and double click
  MouseButtonState state = MouseButtonState::kUp;  // click
};

class TrayIcon;
using TrayMenuHandler = std::function<void(TrayIcon& icon, const std::string& item_id)>;
using TrayIconHandler = std::function<void(TrayIcon& icon, const TrayIconEvent& event)>;

struct TrayIconOptions {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  TrayMenu menu;
  bool menu_on_left_click = true;
  TrayMenuHandler on_menu_event;  // main thread
  TrayIconHandler on_icon_event;  // main thread
};

// Events from the platform; the backend calls these on the main thread.
class TrayEventTarget {
 public:
  virtual ~TrayEventTarget() = default;
  virtual void menu_activated(const std::string& item_id) = 0;
  virtual void icon_event(const TrayIconEvent& event) = 0;
};

// One icon on the platform side.
class TrayPlatformIcon {
 public:
  virtual ~TrayPlatformIcon() = default;
  virtual Status set_icon(const RgbaImage& image) = 0;
  virtual Status set_tooltip(const std::string& tooltip) = 0;
  virtual Status set_menu(const TrayMenu& menu) = 0;
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // `target` outlives the returned icon.
  virtual Result<std::unique_ptr<TrayPlatformIcon>> create(const TrayIconOptions& options,
                                                           TrayEventTarget& target) = 0;
};

// The app indicator when libayatana-appindicator3 or libappindicator3 loads, else a
// GtkStatusIcon. Needs GTK to be initialised.
std::unique_ptr<TrayBackend> make_system_tray_backend();

class TrayIcon final : public TrayEventTarget {
 public:
  const std::string& id() const { return id_; }
  Status set_icon(const RgbaImage& image);
  Status set_tooltip(const std::string& tooltip);
  Status set_menu(const TrayMenu& menu);

  void menu_activated(const std::string& item_id) override;
  void icon_event(const TrayIconEvent& event) override;

 private:
  friend class TrayService;
  TrayIcon() = default;
  std::string id_;
  TrayMenuHandler on_menu_;
  TrayIconHandler on_icon_;
  std::unique_ptr<TrayPlatformIcon> platform_;
};

// Keeps the icons for the life of the program.
class TrayService {
 public:
  explicit TrayService(std::unique_ptr<TrayBackend> backend);
  ~TrayService();
  TrayService(const TrayService&) = delete;
  TrayService& operator=(const TrayService&) = delete;

  // Fails on an empty or taken id, an empty image, or when the platform refuses.
  Result<TrayIcon*> create(TrayIconOptions options);
  TrayIcon* find(std::string_view id);

 private:
  std::unique_ptr<TrayBackend> backend_;
  std::map<std::string, std::unique_ptr<TrayIcon>, std::less<>> icons_;
};

}  // namespace zarvo::shell
