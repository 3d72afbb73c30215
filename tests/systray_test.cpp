// The agent's tray icon: its menu actions alone, and the whole icon on a
// private session bus with the test playing the panel.
#include "app/systray.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "app/alerts/repo_health.h"
#include "base/program_exit.h"
#include "manual_clock.h"
#include "tray_test_bus.h"

namespace vandrel::app {
namespace {

using test::LineLog;

// No create_systray() call comes first, so icon stays null and quitting has to work without one.
// This is the path taken when quit_application() is called in a program that never showed a tray.
TEST(Systray, QuitWithoutIconPrintsClearsRunningAndCallsTheHook) {
  int quits = 0;
  SystrayApp app([&] { ++quits; });
  EXPECT_TRUE(app.running);
  EXPECT_EQ(app.icon, nullptr);
  // The constructor got no line sink here, so the action's text goes to stdout, where the capture
  // can compare it exactly.
  testing::internal::CaptureStdout();
  app.quit_application();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Anwendung beenden\n");
  EXPECT_FALSE(app.running);
  EXPECT_EQ(quits, 1);
  // The quit came before the wait, so it has to be remembered; a wait that noticed only later
  // quits would hang the test here.
  app.wait_for_quit();  // returns at once
}

TEST(Systray, ShowAndHideOnlyPrintHoweverOftenPicked) {
  SystrayApp app;
  // The icon is built but its loop is not run, so the actions are called directly and need no
  // session bus.
  app.create_systray();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    app.show_window();
    // Called with the arguments a menu action receives, the icon and the picked item; index 1 is
    // "Verstecken".
    app.hide_window(app.icon.get(), &app.icon->menu()[1]);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Fenster anzeigen\nFenster verstecken\nFenster anzeigen\nFenster verstecken\n"
            "Fenster anzeigen\nFenster verstecken\n");
  EXPECT_TRUE(app.running);
  EXPECT_FALSE(app.icon->stopped());
}

TEST(Systray, WaitForQuitReturnsOnceAnotherThreadQuits) {
  // The second argument takes the printed lines; an empty one keeps "Anwendung beenden" out of the
  // test output.
  SystrayApp app([] {}, [](std::string_view) {});
  // The thread may quit before or after the main thread starts to wait, and wait_for_quit() has to
  // return in both orders.
  std::thread quitter([&] { app.quit_application(); });
  app.wait_for_quit();
  quitter.join();
  EXPECT_FALSE(app.running);
}

TEST(Systray, CreateBuildsTheAgentsIcon) {
  SystrayApp app;
  app.create_systray();
  ASSERT_NE(app.icon, nullptr);
  EXPECT_EQ(app.icon->name(), "MeinApp");
  EXPECT_EQ(app.icon->title(), "Meine Anwendung");
  EXPECT_EQ(app.icon->image().mode(), "RGB");
  EXPECT_EQ(app.icon->image().width(), 64);
  EXPECT_EQ(app.icon->image().height(), 64);
  std::vector<std::string> texts;
  for (const auto& item : app.icon->menu()) texts.push_back(item.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Anzeigen", "Verstecken", "Beenden"}));
}

// The bus address names a socket in a fresh directory where nothing listens, so connecting fails.
// The failure is reported on stderr and stays inside the tray thread.
TEST(Systray, WithoutSessionBusOnlyTheTrayThreadEnds) {
  test::TempDir dir;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  SystrayApp app;
  // The capture starts before the thread and is read after its end, so the error line falls inside
  // it whenever it is written.
  testing::internal::CaptureStderr();
  const auto thread = app.start_systray_thread();
  ASSERT_TRUE(thread.wait_for_end(test::kBusWait));
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tray icon 'MeinApp': cannot reach the session D-Bus"), std::string::npos)
      << err;
  // A tray that could not start is not a quit: running stays true and the rest of the agent may go
  // on.
  EXPECT_TRUE(app.running);
  EXPECT_NE(thread.id(), std::this_thread::get_id());
}

TEST(Systray, PanelSeesTheIconAndItsMenuWorks) {
  test::PrivateSessionBus bus;
  // start_systray_thread() is given no address, so the private bus has to be the default before
  // the thread starts.
  bus.make_default();
  test::TestWatcher watcher(bus.address());
  test::ItemNameObserver names(bus.address());
  LineLog lines;
  std::atomic<int> quits{0};
  std::atomic<bool> stopped_before_hook{false};
  // The hook needs the app, which does not exist yet when the lambda is written. The pointer is
  // set before the tray thread starts, so the hook cannot meet it null.
  SystrayApp* self = nullptr;
  SystrayApp app(
      [&] {
        // Records the order inside a quit: the icon is stopped and running is cleared before the
        // hook gets control, as a hook may end the program and leave no chance to do it later.
        stopped_before_hook = self->icon->stopped() && !self->running;
        ++quits;
      },
      [&](std::string_view line) { lines.add(line); });
  self = &app;
  const auto thread = app.start_systray_thread();

  const auto registered = watcher.wait_for_registrations(1);
  ASSERT_EQ(registered.size(), 1u);
  test::TestHost host(bus.address(), registered[0]);

  auto props = host.item_properties();
  EXPECT_EQ(props.at("Id").get<std::string>(), "MeinApp");
  EXPECT_EQ(props.at("Title").get<std::string>(), "Meine Anwendung");
  EXPECT_EQ(props.at("Status").get<std::string>(), "Active");
  EXPECT_TRUE(props.at("ItemIsMenu").get<bool>());
  const auto pixmap = test::first_pixmap(props.at("IconPixmap"));
  EXPECT_EQ(pixmap.width, 64);
  EXPECT_EQ(pixmap.height, 64);
  // 0xFF008000 is alpha 255, red 0, green 128, blue 0, which is opaque CSS "green" in each of the
  // 64 * 64 = 4096 pixels.
  EXPECT_EQ(pixmap.pixels, std::vector<std::uint32_t>(64 * 64, 0xFF008000));

  const auto layout = host.layout();
  EXPECT_EQ(test::child_labels(layout),
            (std::vector<std::string>{"Anzeigen", "Verstecken", "Beenden"}));
  EXPECT_EQ(test::child_types(layout), (std::vector<std::string>(3, "")));  // none a "separator"
  // Element 2 of a layout holds its children; an empty one here means that no entry opens a
  // submenu.
  for (const auto& child : layout.get<2>())
    EXPECT_TRUE(child.get<test::MenuLayout>().get<2>().empty());

  // Item ids count from 1 in menu order, as 0 is the root: 1 is "Anzeigen", 2 "Verstecken", 3
  // "Beenden".
  host.event(1, "clicked");
  host.event(2, "clicked");
  host.event(1, "clicked");
  // The actions run on the tray thread, so the test waits for the third line before it compares;
  // the list also proves that the clicks were handled in order.
  EXPECT_EQ(lines.wait_for(3), (std::vector<std::string>{"Fenster anzeigen", "Fenster verstecken",
                                                         "Fenster anzeigen"}));
  EXPECT_TRUE(app.running);
  EXPECT_FALSE(thread.ended());

  host.event(3, "clicked");
  ASSERT_TRUE(thread.wait_for_end(test::kBusWait));
  EXPECT_EQ(lines.wait_for(4).back(), "Anwendung beenden");
  EXPECT_FALSE(app.running);
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(stopped_before_hook);
  // The item's bus name has to go as well, since that is how a panel learns to drop the icon.
  EXPECT_TRUE(names.wait_until_gone(registered[0]));
}

TEST(Systray, FailedAndOverdueRepositoriesTurnTheIconRedUntilAllRecover) {
  test::PrivateSessionBus bus;
  bus.make_default();
  test::TestWatcher watcher(bus.address());
  // 500000 hours are 20833 days and 8 hours after the epoch, which gives the 08:00:00 in the
  // overdue text below.
  test::ManualClock clock{WallTime(std::chrono::hours(500000))};
  HealthBook book(clock.wall());
  const RepoConfig docs = Json{{"REPO_NAME", "docs"}, {"REPO_URL", "/srv/docs"}};
  const RepoConfig media = Json{{"REPO_NAME", "media"}, {"REPO_URL", "/srv/media"}};
  book.track(docs, 60);
  book.track(media, 10);
  SystrayApp app([] {}, [](std::string_view) {});
  // Each change hands over the states of all repositories, so show_problems() gets the complete
  // list of problems and not just the latest one.
  book.set_listener(
      [&](const std::vector<RepoHealth>& states) { app.show_problems(problem_lines(states)); });
  // Failed before the icon is up: it comes up red.
  book.run_failed(docs, "restic-Rückgabewert 1");
  const auto thread = app.start_systray_thread();
  const auto registered = watcher.wait_for_registrations(1);
  ASSERT_EQ(registered.size(), 1u);
  // The recorder joins after the registration, so the failure already on show is not counted and
  // the first NewToolTip belongs to the overdue report.
  test::ItemSignalRecorder signals(bus.address(), registered[0]);
  test::TestHost host(bus.address(), registered[0]);
  const auto red = std::vector<std::uint32_t>(64 * 64, 0xFFFF0000);
  const auto green = std::vector<std::uint32_t>(64 * 64, 0xFF008000);
  // Reads picture and tooltip from one property fetch, so that both belong to the same look.
  auto look = [&] {
    auto props = host.item_properties();
    return std::pair(test::first_pixmap(props.at("IconPixmap")).pixels,
                     test::tooltip_texts(props.at("ToolTip")));
  };
  using Tip = std::pair<std::string, std::string>;
  EXPECT_EQ(look(), std::pair(red, Tip{"Meine Anwendung",
                                       "docs: letzter Lauf fehlgeschlagen "
                                       "(restic-Rückgabewert 1)"}));

  clock.advance(std::chrono::minutes(61));
  ASSERT_TRUE(book.check_overdue(media));
  // The repository counts as overdue once its alert has been handed on.
  book.overdue_reported(media);
  ASSERT_TRUE(signals.wait_for("NewToolTip", 1));
  auto [pixels, tip] = look();
  EXPECT_EQ(pixels, red);
  EXPECT_EQ(tip.second,
            "docs: letzter Lauf fehlgeschlagen (restic-Rückgabewert 1)\n"
            "media: überfällig, kein erfolgreiches Backup seit 2027-01-15 08:00:00 UTC");

  book.run_succeeded(docs);
  ASSERT_TRUE(signals.wait_for("NewToolTip", 2));
  // docs has recovered but media is still overdue, so one remaining problem keeps the icon red.
  EXPECT_EQ(look().first, red);
  book.run_succeeded(media);
  ASSERT_TRUE(signals.wait_for("NewToolTip", 3));
  EXPECT_EQ(look(), std::pair(green, Tip{"Meine Anwendung", ""}));
  EXPECT_EQ(test::child_labels(host.layout()),
            (std::vector<std::string>{"Anzeigen", "Verstecken", "Beenden"}));
  // app is declared after book and so destroyed before it; clearing the listener keeps book from
  // holding a reference to a dead app.
  book.set_listener({});
}

// The hook leaves by an exception, ProgramExit, thrown on the tray thread. The thread has to take
// it as an ordinary end and print nothing, unlike a real tray failure.
TEST(Systray, QuitHookThatEndsTheProgramEndsTheTrayThreadQuietly) {
  test::PrivateSessionBus bus;
  bus.make_default();
  test::TestWatcher watcher(bus.address());
  std::atomic<int> exit_status{-1};
  // Stands in for ending the process, which would take the test down too. It has to apply to all
  // threads because exit_program() is called from the tray thread.
  set_exit_handler_for_all_threads([&](int status) {
    exit_status = status;
    throw ProgramExit{status};
  });
  SystrayApp app([] { exit_program(0); }, [](std::string_view) {});
  testing::internal::CaptureStderr();
  const auto thread = app.start_systray_thread();
  const auto registered = watcher.wait_for_registrations(1);
  ASSERT_EQ(registered.size(), 1u);
  test::TestHost(bus.address(), registered[0]).event(3, "clicked");
  // The result is kept and asserted later: a failing ASSERT_TRUE returns from the test at once,
  // which would skip ending the capture and resetting the handler.
  const bool ended = thread.wait_for_end(test::kBusWait);
  const auto err = testing::internal::GetCapturedStderr();
  set_exit_handler_for_all_threads({});
  ASSERT_TRUE(ended);
  EXPECT_EQ(exit_status, 0);
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace vandrel::app
