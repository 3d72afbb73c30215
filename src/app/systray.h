// The tray icon of the agent: "MeinApp", a green square, with the menu
// "Anzeigen", "Verstecken", "Beenden". The program has no window, so the
// first two only print a line; "Beenden" prints, clears `running`, removes
// the icon and then calls the quit hook that the driver gives. While a
// repository's last run failed or it is overdue, the square is red and the
// tooltip says which and why.
//
// Threads: construct, create_systray and start_systray_thread on the start-up
// thread. The menu actions run on the icon's own thread; they touch only
// `running` (atomic) and `icon` (written once, before that thread starts).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tray/tray_icon.h"

namespace vandrel::app {

// The icon's detached thread. The thread is never joined and never keeps the
// program alive; this handle only lets one see whether it has ended. Copies
// share the same thread; dropping every copy leaves the thread running.
class SystrayThread {
 public:
  std::thread::id id() const;
  // Whether the thread's body has returned (normally or by a failure).
  bool ended() const;
  // Waits up to `timeout` for the body to return; true if it has.
  bool wait_for_end(std::chrono::milliseconds timeout) const;

 private:
  friend class SystrayApp;
  struct State;
  std::shared_ptr<State> state_;
};

class SystrayApp {
 public:
  // Writes one console line (the text without its line end).
  using Print = std::function<void(std::string_view line)>;

  // `on_quit` runs at the end of "Beenden", after the icon is stopped, on the
  // thread of the pick; empty: nothing more happens. `print` replaces the
  // console lines for tests; empty: console::print_line.
  explicit SystrayApp(std::function<void()> on_quit = {}, Print print = {});
  // Stops the icon and waits for its loop to end (unless called from within
  // it), since the menu actions refer to this object.
  ~SystrayApp();
  SystrayApp(const SystrayApp&) = delete;
  SystrayApp& operator=(const SystrayApp&) = delete;

  // The icon, once create_systray has built it. Shared with the icon's thread.
  std::shared_ptr<tray::Icon> icon;
  // True until "Beenden"; never set again.
  std::atomic<bool> running{true};

  // Builds image, menu and icon and stores the icon. Throws tray::TrayError.
  void create_systray();
  // Calls create_systray, then runs the icon's event loop on a new detached
  // thread and returns at once. A failure of the loop (no session bus, for
  // instance) ends only that thread, with its message on standard error.
  // Call once. Throws what create_systray throws.
  SystrayThread start_systray_thread();

  // The menu actions; the tray calls them with its icon and item, which they
  // ignore.
  void show_window(tray::Icon* icon = nullptr, const tray::MenuItem* item = nullptr);
  void hide_window(tray::Icon* icon = nullptr, const tray::MenuItem* item = nullptr);
  void quit_application(tray::Icon* icon = nullptr, const tray::MenuItem* item = nullptr);

  // What ends the program when the system asks it to through the icon
  // (Windows: WM_CLOSE, the end of the session): called with the message's
  // name on the icon's thread, after `running` is cleared and the icon
  // stopped, as "Beenden" does. Set before start_systray_thread.
  void on_system_stop(std::function<void(const std::string& what)> handler);

  // Returns once `running` is false, looking every 0.1 seconds.
  void wait_for_quit() const;

  // Shows the backups' state: no problems, the green square and the title
  // alone; otherwise a red square, and the tooltip lists `problems`, one a
  // line. Before the icon exists the state is kept for it. Any thread.
  void show_problems(std::vector<std::string> problems);

 private:
  void print(std::string_view line) const;
  void apply_look();  // look_mutex_ held

  std::mutex look_mutex_;  // guards problems_, and `icon` against show_problems
  std::vector<std::string> problems_;
  std::function<void()> on_quit_;
  std::function<void(const std::string&)> on_system_stop_;
  Print print_;
  SystrayThread thread_;
};

}  // namespace vandrel::app
