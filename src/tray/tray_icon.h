// The notification-area icon with its menu. On Linux it is a freedesktop
// StatusNotifierItem on the session D-Bus with a com.canonical.dbusmenu menu;
// on Windows a Shell notification icon with a popup menu.
//
// Threads: construct on any thread. run() is called once, on the thread that
// is to carry the icon's event loop; the menu actions are called on that
// thread. stop() may be called from any thread, from within a menu action
// too. The Icon must not be destroyed while run() is running.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tray/image.h"

namespace vandrel::tray {

class Icon;
struct MenuItem;

// What a menu item does when it is picked: given the icon and the item.
using MenuAction = std::function<void(Icon& icon, const MenuItem& item)>;

// One plain menu entry: its text and its action. No separators, no submenus,
// no default, ticked or disabled items.
struct MenuItem {
  std::string text;
  MenuAction action;
};

class Icon {
 public:
  // `name` names the icon towards the desktop (its Id), `title` is shown
  // when the pointer rests on it. Builds nothing outside the process yet.
  // Throws TrayError for an empty name or an item without action.
  Icon(std::string name, Image image, std::string title, std::vector<MenuItem> menu);
  ~Icon();
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;

  // Shows the icon and blocks until stop(), calling an item's action when the
  // user picks it. Returns at once if stop() came first. Throws TrayError
  // when the desktop cannot be reached (no session bus, for instance) or the
  // loop fails; an exception from a menu action passes through. The icon is
  // removed whichever way run() ends. Callable once.
  void run();

  // Removes the icon and makes run() return. Idempotent; any thread.
  void stop();

  // Whether stop() has been called.
  bool stopped() const;

  // What is called when the system asks the program to end through the
  // icon's window (Windows: WM_CLOSE, as `taskkill` sends it, and the end
  // of the session), with the message's name, on the loop thread. Set before
  // run(). The icon stays until the handler stops it; at the end of the
  // session the loop waits once the handler has returned, as the system ends
  // the program when it goes on. Linux sends nothing of the kind.
  void on_system_stop(std::function<void(const std::string& what)> handler);

  // Changes what the icon shows: its image, and the description under the
  // title in its tooltip (empty: the title alone). A shown icon is redrawn.
  // Any thread.
  void set_look(Image image, std::string tooltip);

  const std::string& name() const { return name_; }
  const std::string& title() const { return title_; }
  Image image() const;
  std::string tooltip() const;
  const std::vector<MenuItem>& menu() const { return menu_; }

 private:
  struct Platform;  // the desktop connection, defined per platform

  // Calls menu item `index`'s action; the platform code's one way in.
  void activate(std::size_t index);
  // Calls the system-stop handler, if there is one; true if there was.
  bool system_stop(const std::string& what);
  // Tells a running loop that the look changed (mutex_ held).
  void redraw();
  // Whether the look changed since the last call (the loop's side).
  bool take_look_change();

  std::string name_;
  std::string title_;
  std::vector<MenuItem> menu_;
  std::function<void(const std::string&)> on_system_stop_;

  mutable std::mutex mutex_;
  Image image_;
  std::string tooltip_;
  bool look_changed_ = false;
  bool stop_requested_ = false;
  bool run_called_ = false;
  std::thread::id loop_thread_;         // set while run() runs
  std::shared_ptr<Platform> platform_;  // shared_ptr: Platform is incomplete here
};

}  // namespace vandrel::tray
