// The platform-neutral half of the icon: checking what it is built from, the
// stop flag, and calling a menu item's action. The desktop side lives in
// tray_icon_posix.cpp and tray_icon_win32.cpp.
#include "tray/tray_icon.h"

#include <utility>

namespace vandrel::tray {

Icon::Icon(std::string name, Image image, std::string title, std::vector<MenuItem> menu)
    : name_(std::move(name)),
      title_(std::move(title)),
      menu_(std::move(menu)),
      image_(std::move(image)) {
  if (name_.empty()) throw TrayError("tray icon: empty name");
  for (const auto& item : menu_) {
    if (!item.action)
      throw TrayError("tray icon '" + name_ + "': menu item '" + item.text + "' has no action");
  }
}

bool Icon::stopped() const {
  std::lock_guard lock(mutex_);
  return stop_requested_;
}

void Icon::set_look(Image image, std::string tooltip) {
  std::lock_guard lock(mutex_);
  image_ = std::move(image);
  tooltip_ = std::move(tooltip);
  look_changed_ = true;
  redraw();
}

Image Icon::image() const {
  std::lock_guard lock(mutex_);
  return image_;
}

std::string Icon::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}

bool Icon::take_look_change() {
  std::lock_guard lock(mutex_);
  return std::exchange(look_changed_, false);
}

void Icon::on_system_stop(std::function<void(const std::string& what)> handler) {
  on_system_stop_ = std::move(handler);
}

bool Icon::system_stop(const std::string& what) {
  if (!on_system_stop_) return false;
  on_system_stop_(what);
  return true;
}

void Icon::activate(std::size_t index) {
  // A pick that arrives after "stop" is dropped: a stopped icon stays stopped.
  if (index >= menu_.size() || stopped()) return;
  const MenuItem& item = menu_[index];
  item.action(*this, item);
}

}  // namespace vandrel::tray
