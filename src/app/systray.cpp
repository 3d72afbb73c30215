// The tray icon of the agent and its three menu actions.
#include "app/systray.h"

#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>

#include "base/console.h"
#include "base/program_exit.h"

namespace vandrel::app {

// Runs the tray icon's event loop on a detached thread and lets other threads see when it has
// ended. start_systray_thread builds the icon, starts the loop and hands out a handle; the thread
// and the handle copies share this state, which outlives whichever of them goes first. The quit
// entry and a system stop both clear `running` and stop the icon before calling their hook, so
// wait_for_quit returns on its next look. Problems given to show_problems are kept under
// look_mutex_ and drawn as colour and tooltip.
struct SystrayThread::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  std::thread::id id;
};

std::thread::id SystrayThread::id() const {
  // A handle that was given no thread has no state: its id is the empty one, and wait_for_end
  // reports it as ended.
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return state_->id;
}

// With a zero timeout the wait becomes a plain look at the flag.
bool SystrayThread::ended() const { return wait_for_end(std::chrono::milliseconds(0)); }

bool SystrayThread::wait_for_end(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->ended; });
}

SystrayApp::SystrayApp(std::function<void()> on_quit, Print print)
    : on_quit_(std::move(on_quit)), print_(std::move(print)) {}

SystrayApp::~SystrayApp() {
  if (icon) icon->stop();
  // On the icon's own thread this wait would block for good, since `ended` is set after the loop
  // returns, and the loop cannot return while it is still inside this call.
  if (thread_.state_ && thread_.id() != std::this_thread::get_id()) {
    std::unique_lock lock(thread_.state_->mutex);
    thread_.state_->cv.wait(lock, [&] { return thread_.state_->ended; });
  }
}

void SystrayApp::create_systray() {
  auto image = tray::Image::filled("RGB", {64, 64}, "green");
  std::vector<tray::MenuItem> menu{
      {"Anzeigen", [this](tray::Icon& i, const tray::MenuItem& m) { show_window(&i, &m); }},
      {"Verstecken", [this](tray::Icon& i, const tray::MenuItem& m) { hide_window(&i, &m); }},
      {"Beenden", [this](tray::Icon& i, const tray::MenuItem& m) { quit_application(&i, &m); }},
  };
  auto made =
      std::make_shared<tray::Icon>("MeinApp", std::move(image), "Meine Anwendung", std::move(menu));
  // The handler is wired in while the icon is built, so one set after create_systray does not
  // reach this icon.
  if (on_system_stop_)
    made->on_system_stop([this](const std::string& what) {
      running = false;
      if (icon) icon->stop();
      on_system_stop_(what);
    });
  std::lock_guard lock(look_mutex_);
  icon = std::move(made);
  // Problems reported before the icon existed were stored without being drawn; they are drawn
  // here.
  if (!problems_.empty()) apply_look();
}

void SystrayApp::show_problems(std::vector<std::string> problems) {
  std::lock_guard lock(look_mutex_);
  // An unchanged list leaves the icon alone, so repeated reports cause no redraw.
  if (problems == problems_) return;
  problems_ = std::move(problems);
  apply_look();
}

void SystrayApp::apply_look() {
  if (!icon) return;
  std::string tooltip;
  // The line break goes before every line but the first: "a" and "b" give "a\nb", with no empty
  // line at either end.
  for (const auto& line : problems_) tooltip += (tooltip.empty() ? "" : "\n") + line;
  icon->set_look(tray::Image::filled("RGB", {64, 64}, problems_.empty() ? "green" : "red"),
                 std::move(tooltip));
}

SystrayThread SystrayApp::start_systray_thread() {
  create_systray();
  auto state = std::make_shared<SystrayThread::State>();
  // The thread holds its own references to the icon and the state, so neither goes away under the
  // running loop.
  std::thread thread([icon = icon, state] {
    try {
      icon->run();
    } catch (const ProgramExit&) {
      // A test's exit handler, reached through the quit hook; the real exit
      // never returns. The thread just ends.
    } catch (const std::exception& e) {
      std::cerr << std::string(e.what()) + "\n" << std::flush;
    } catch (...) {
      std::cerr << "tray icon '" + icon->name() + "': event loop ended by an unknown failure\n"
                << std::flush;
    }
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->cv.notify_all();
  });
  {
    std::lock_guard lock(state->mutex);
    // The id has to be taken before detach, after which the std::thread object reports an empty
    // id.
    state->id = thread.get_id();
  }
  // A daemon: nobody joins it, and the process may end while it runs.
  thread.detach();
  thread_.state_ = state;
  return thread_;
}

void SystrayApp::show_window(tray::Icon*, const tray::MenuItem*) { print("Fenster anzeigen"); }

void SystrayApp::hide_window(tray::Icon*, const tray::MenuItem*) { print("Fenster verstecken"); }

void SystrayApp::quit_application(tray::Icon*, const tray::MenuItem*) {
  print("Anwendung beenden");
  running = false;
  if (icon) icon->stop();
  if (on_quit_) on_quit_();
}

void SystrayApp::on_system_stop(std::function<void(const std::string& what)> handler) {
  on_system_stop_ = std::move(handler);
}

void SystrayApp::wait_for_quit() const {
  while (running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void SystrayApp::print(std::string_view line) const {
  if (print_) {
    print_(line);
  } else {
    console::print_line(line);
  }
}

}  // namespace vandrel::app
