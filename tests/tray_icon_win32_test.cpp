// The notification icon on Windows, against the notification area of the
// desktop it runs on (tests/windows/tray_test.sh gives wine a virtual X
// display). The test plays the notification area's part towards the icon's
// window: it posts the callback messages a click sends, chooses in the real
// popup menu with the keys a user would press, and asks the notification
// area itself whether the icon is there.
//
// The icon's loop runs on a thread of the test's own, which first hooks
// itself to see each message it takes from its queue: a message the test
// posts after others tells it when those have been handled, and whether a
// popup menu's loop took it. The hook changes nothing the icon does.
//
// The cases named WithoutDisplay run where wine has no display.
#include <gtest/gtest.h>
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/systray.h"
#include "base/wide_text_win32.h"
#include "tray/tray_icon.h"

namespace vandrel::tray {
namespace {

using namespace std::chrono_literals;

constexpr UINT kTrayMessage = WM_APP + 1;  // the icon's callback message
constexpr UINT kIconId = 1;
constexpr UINT kMarker = WM_APP + 77;  // a thread message the test posts to the loop
constexpr auto kWait = 60s;            // for anything the loop should do at once

bool has_display() { return std::getenv("DISPLAY") != nullptr; }

HWND icon_window(const std::string& name) {
  return ::FindWindowW(L"VandrelTrayIconWindow", wide_from_utf8(name).c_str());
}

// Asks the notification area whether it holds the icon of `window`: a change
// of nothing succeeds only for an icon it knows.
bool in_notification_area(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

// Runs an icon's loop on its own thread and follows it.
class Loop {
 public:
  explicit Loop(Icon& icon) : icon_(icon) {
    thread_ = std::thread([this] {
      current_ = this;
      thread_id_ = ::GetCurrentThreadId();
      HHOOK taken = ::SetWindowsHookExW(WH_GETMESSAGE, &Loop::on_take, nullptr, thread_id_);
      // Taken once run() has made its window and shown the icon: posted
      // messages wait in the queue until the loop starts.
      ::PostThreadMessageW(thread_id_, kMarker, 0, 0);
      try {
        icon_.run();
      } catch (...) {
        failure_ = std::current_exception();
      }
      ::UnhookWindowsHookEx(taken);
      {
        std::lock_guard lock(mutex_);
        done_ = true;
        changed_.notify_all();
      }
      ended_.set_value();
    });
    ended_future_ = ended_.get_future();
    wait_for_marker(1);
  }

  // Stops the icon, so that a test that failed half-way ends too.
  ~Loop() {
    icon_.stop();
    if (thread_.joinable()) {
      if (ended_future_.wait_for(kWait) != std::future_status::ready) {
        ADD_FAILURE() << "the icon's loop did not end";
        std::_Exit(1);  // the loop thread refers to this object
      }
      thread_.join();
    }
  }

  // Waits for run() to return; false if it did not.
  bool ended() {
    if (ended_future_.wait_for(kWait) != std::future_status::ready) return false;
    thread_.join();
    return true;
  }
  std::exception_ptr failure() const { return failure_; }

  // Returns once the loop has handled everything posted to it before.
  // Returns at once when run() has returned.
  void sync() {
    int next = 0;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      next = markers_ + 1;
    }
    if (!::PostThreadMessageW(thread_id_, kMarker, 0, 0)) {
      std::lock_guard lock(mutex_);
      if (!done_) ADD_FAILURE() << "PostThreadMessageW failed (error " << ::GetLastError() << ")";
      return;
    }
    wait_for_marker(next);
  }

  // Whether the notification area still held the icon when the loop took
  // its quit message; no value before that.
  std::optional<bool> shown_at_quit() {
    std::lock_guard lock(mutex_);
    return shown_at_quit_;
  }

  // The popup menu that was up when the loop took the last marker, if any.
  HWND menu_at_marker() {
    std::lock_guard lock(mutex_);
    return menu_at_marker_;
  }
  // Returns the popup menu once everything posted before has been handled:
  // a menu opened by that runs its own loop, which then takes the marker.
  HWND open_menu() {
    sync();
    return menu_at_marker();
  }

 private:
  void wait_for_marker(int count) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kWait, [&] { return markers_ >= count || done_; }))
      ADD_FAILURE() << "the icon's loop did not take the test's message";
  }

  static HWND visible_menu() {
    HWND menu = ::FindWindowW(L"#32768", nullptr);
    return menu != nullptr && ::IsWindowVisible(menu) ? menu : nullptr;
  }

  static LRESULT CALLBACK on_take(int code, WPARAM wparam, LPARAM lparam) {
    const auto* message = reinterpret_cast<const MSG*>(lparam);
    if (code == HC_ACTION && wparam == PM_REMOVE && message->message == WM_QUIT) {
      // The loop is about to end; its window still stands.
      const bool shown = in_notification_area(icon_window(current_->icon_.name()));
      std::lock_guard lock(current_->mutex_);
      current_->shown_at_quit_ = shown;
    }
    if (code == HC_ACTION && wparam == PM_REMOVE && message->hwnd == nullptr &&
        message->message == kMarker) {
      std::lock_guard lock(current_->mutex_);
      ++current_->markers_;
      current_->menu_at_marker_ = visible_menu();
      current_->changed_.notify_all();
    }
    return ::CallNextHookEx(nullptr, code, wparam, lparam);
  }

  static inline thread_local Loop* current_ = nullptr;
  Icon& icon_;
  std::thread thread_;
  DWORD thread_id_ = 0;
  std::promise<void> ended_;
  std::future<void> ended_future_;
  std::exception_ptr failure_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int markers_ = 0;
  bool done_ = false;  // run() has returned
  HWND menu_at_marker_ = nullptr;
  std::optional<bool> shown_at_quit_;
};

// What the notification area sends for a click: the event in the low word,
// the icon's id in the high word (the icon asked for that form).
void send_event(HWND window, UINT event) {
  ASSERT_TRUE(::PostMessageW(window, kTrayMessage, 0, MAKELPARAM(event, kIconId)));
}

std::vector<std::string> menu_texts(HWND menu_window) {
  auto menu = reinterpret_cast<HMENU>(::SendMessageW(menu_window, MN_GETHMENU, 0, 0));
  std::vector<std::string> texts;
  for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
    wchar_t text[64] = {};
    ::GetMenuStringW(menu, static_cast<UINT>(i), text, 64, MF_BYPOSITION);
    texts.push_back(utf8_from_wide(text));
  }
  return texts;
}

// Presses keys in the open menu and returns once the menu has handled them:
// the loop turns a key into a character message too, which comes behind
// the first marker.
void press(Loop& loop, HWND menu_window, std::initializer_list<WPARAM> keys) {
  for (WPARAM key : keys) ::PostMessageW(menu_window, WM_KEYDOWN, key, 0);
  loop.sync();
  loop.sync();
}

// Chooses item `index` of the open menu as with the keyboard.
void choose(Loop& loop, HWND menu_window, int index) {
  std::vector<WPARAM> keys(static_cast<std::size_t>(index) + 1, VK_DOWN);
  for (WPARAM key : keys) ::PostMessageW(menu_window, WM_KEYDOWN, key, 0);
  press(loop, menu_window, {VK_RETURN});
}

// The console lines of the agent's tray, as its actions print them.
class Lines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  // Waits for the `count`-th line and returns every line so far.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return lines_.size() >= count; });
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class TrayOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_display()) GTEST_SKIP() << "no display";
  }
};

// The agent's icon, its menu chosen item by item as a user would.
TEST_F(TrayOnDesktop, AgentMenuDoesWhatEachItemSays) {
  Lines lines;
  app::SystrayApp app({}, [&](std::string_view line) { lines.add(line); });
  app.create_systray();
  Loop loop(*app.icon);
  HWND window = icon_window("MeinApp");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(in_notification_area(window));

  // A new look reaches the shown icon and leaves it in place.
  app.show_problems({"Repository 'home': letzte Sicherung fehlgeschlagen"});
  loop.sync();
  EXPECT_TRUE(in_notification_area(window));

  // A menu closed without a choice does nothing.
  send_event(window, WM_CONTEXTMENU);
  HWND menu = loop.open_menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu_texts(menu), (std::vector<std::string>{"Anzeigen", "Verstecken", "Beenden"}));
  press(loop, menu, {VK_ESCAPE});
  EXPECT_EQ(loop.menu_at_marker(), nullptr);

  struct Pick {
    UINT event;  // how the menu is opened
    int item;
    std::string line;
  };
  const std::vector<Pick> picks{
      {WM_CONTEXTMENU, 0, "Fenster anzeigen"},
      {NIN_SELECT, 1, "Fenster verstecken"},
      {NIN_KEYSELECT, 0, "Fenster anzeigen"},
  };
  std::vector<std::string> expected;
  for (const auto& pick : picks) {
    SCOPED_TRACE(pick.line);
    send_event(window, pick.event);
    menu = loop.open_menu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu_texts(menu).size(), 3u);
    choose(loop, menu, pick.item);
    expected.push_back(pick.line);
    EXPECT_EQ(lines.wait_for(expected.size()), expected);
    EXPECT_TRUE(app.running);
    EXPECT_TRUE(in_notification_area(window));
  }

  send_event(window, WM_CONTEXTMENU);
  menu = loop.open_menu();
  ASSERT_NE(menu, nullptr);
  choose(loop, menu, 2);
  ASSERT_TRUE(loop.ended());
  expected.push_back("Anwendung beenden");
  EXPECT_EQ(lines.wait_for(expected.size()), expected);
  EXPECT_FALSE(app.running);
  EXPECT_FALSE(loop.failure());
  EXPECT_EQ(loop.shown_at_quit(), std::optional<bool>(false));
  EXPECT_EQ(icon_window("MeinApp"), nullptr);
}

// A left click sends the plain mouse messages before the selection: the
// menu opens once, for the selection; moves and presses open none.
TEST_F(TrayOnDesktop, OneClickOpensOneMenu) {
  std::atomic<int> picked{0};
  Icon icon("one-click", Image::filled("RGB", {16, 16}, "green"), "Ein Klick",
            {{"Eins", [&](Icon&, const MenuItem&) { ++picked; }}});
  Loop loop(icon);
  HWND window = icon_window("one-click");
  ASSERT_NE(window, nullptr);
  for (UINT event : {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP}) {
    SCOPED_TRACE(event);
    send_event(window, event);
    loop.sync();
    EXPECT_EQ(loop.menu_at_marker(), nullptr);
  }
  send_event(window, WM_LBUTTONDOWN);
  send_event(window, WM_LBUTTONUP);
  send_event(window, NIN_SELECT);
  HWND menu = loop.open_menu();
  ASSERT_NE(menu, nullptr);
  choose(loop, menu, 0);
  EXPECT_EQ(loop.menu_at_marker(), nullptr);
  EXPECT_EQ(picked, 1);
  icon.stop();
  ASSERT_TRUE(loop.ended());
}

// The notification area lost the icon and says it is back (as after
// Explorer restarts), or says so while it still holds it: either way the
// icon is there afterwards, and stop() from this thread removes it and ends
// the loop.
TEST_F(TrayOnDesktop, ComesBackWithTheTaskbarAndStopsFromAnotherThread) {
  Icon icon("taskbar", Image::filled("RGB", {16, 16}, "green"), "Taskleiste",
            {{"Eins", [](Icon&, const MenuItem&) {}}});
  Loop loop(icon);
  HWND window = icon_window("taskbar");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(in_notification_area(window));
  const UINT taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");

  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &data));
  ASSERT_FALSE(in_notification_area(window));
  ::SendMessageW(window, taskbar_created, 0, 0);
  EXPECT_TRUE(in_notification_area(window));

  ::SendMessageW(window, taskbar_created, 0, 0);
  EXPECT_TRUE(in_notification_area(window));
  icon.set_look(Image::filled("RGB", {16, 16}, "red"), "rot");
  loop.sync();
  EXPECT_TRUE(in_notification_area(window));

  icon.stop();
  ASSERT_TRUE(loop.ended());
  EXPECT_FALSE(loop.failure());
  EXPECT_EQ(loop.shown_at_quit(), std::optional<bool>(false));
  EXPECT_TRUE(icon.stopped());
}

// A stop from another thread while the user has the menu open: the menu
// closes, the icon goes and the loop ends, with no item chosen.
TEST_F(TrayOnDesktop, StopWhileTheMenuIsOpen) {
  std::atomic<int> picked{0};
  Icon icon("open-menu", Image::filled("RGB", {16, 16}, "green"), "Offen",
            {{"Eins", [&](Icon&, const MenuItem&) { ++picked; }}});
  Loop loop(icon);
  HWND window = icon_window("open-menu");
  ASSERT_NE(window, nullptr);
  send_event(window, WM_CONTEXTMENU);
  ASSERT_NE(loop.open_menu(), nullptr);
  icon.stop();
  ASSERT_TRUE(loop.ended());
  EXPECT_FALSE(loop.failure());
  EXPECT_EQ(loop.shown_at_quit(), std::optional<bool>(false));
  EXPECT_EQ(picked, 0);
}

// Windows asking the program to end through the icon's window (taskkill
// sends WM_CLOSE): the handler hears of it, and the window and icon stay
// until it stops the icon; without a handler the loop ends, icon and all.
TEST_F(TrayOnDesktop, CloseAsksTheSystemStopHandler) {
  std::mutex mutex;
  std::vector<std::string> asked;
  Icon icon("close", Image::filled("RGB", {16, 16}, "green"), "Schliessen",
            {{"Eins", [](Icon&, const MenuItem&) {}}});
  icon.on_system_stop([&](const std::string& what) {
    std::lock_guard lock(mutex);
    asked.push_back(what);
  });
  Loop loop(icon);
  HWND window = icon_window("close");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(::PostMessageW(window, WM_CLOSE, 0, 0));
  loop.sync();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked, std::vector<std::string>{"WM_CLOSE"});
  }
  EXPECT_TRUE(::IsWindow(window));
  EXPECT_TRUE(in_notification_area(window));
  EXPECT_FALSE(icon.stopped());
  icon.stop();
  ASSERT_TRUE(loop.ended());
  EXPECT_FALSE(loop.failure());

  Icon alone("close-alone", Image::filled("RGB", {16, 16}, "green"), "Allein",
             {{"Eins", [](Icon&, const MenuItem&) {}}});
  Loop alone_loop(alone);
  HWND alone_window = icon_window("close-alone");
  ASSERT_NE(alone_window, nullptr);
  ASSERT_TRUE(::PostMessageW(alone_window, WM_CLOSE, 0, 0));
  ASSERT_TRUE(alone_loop.ended());
  EXPECT_FALSE(alone_loop.failure());
  EXPECT_EQ(alone_loop.shown_at_quit(), std::optional<bool>(false));
}

// The agent's icon: WM_CLOSE ends it as "Beenden" does, without the menu's
// line, and hands the stop to the driver with the message's name.
TEST_F(TrayOnDesktop, AgentTakesCloseAsAStop) {
  Lines lines;
  std::promise<std::string> asked;
  app::SystrayApp app({}, [&](std::string_view line) { lines.add(line); });
  app.on_system_stop([&](const std::string& what) { asked.set_value(what); });
  app.create_systray();
  Loop loop(*app.icon);
  HWND window = icon_window("MeinApp");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(::PostMessageW(window, WM_CLOSE, 0, 0));
  auto what = asked.get_future();
  ASSERT_EQ(what.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(what.get(), "WM_CLOSE");
  ASSERT_TRUE(loop.ended());
  EXPECT_FALSE(app.running);
  EXPECT_FALSE(loop.failure());
  EXPECT_EQ(loop.shown_at_quit(), std::optional<bool>(false));
  EXPECT_EQ(lines.wait_for(0), std::vector<std::string>{});
}

// Without a display there is no notification area and no window to own an
// icon: run() fails with what failed, which the agent logs before it goes on
// without an icon.
TEST(TrayWithoutDisplay, RunFailsNamingTheWindow) {
  if (has_display()) GTEST_SKIP() << "a display is there";
  Icon icon("MeinApp", Image::filled("RGB", {16, 16}, "green"), "Meine Anwendung",
            {{"Beenden", [](Icon&, const MenuItem&) {}}});
  try {
    icon.run();
    FAIL() << "run() returned without a display";
  } catch (const TrayError& e) {
    EXPECT_NE(std::string(e.what()).find("tray icon 'MeinApp': CreateWindowExW failed"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace vandrel::tray
