// The icon facility: the solid-colour image, and the StatusNotifierItem with
// its dbusmenu on a private session bus, driven the way panels drive it.
#include "tray/tray_icon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tray_test_bus.h"

namespace vandrel::tray {
namespace {

using test::ItemNameObserver;
using test::PrivateSessionBus;
using test::TestHost;
using test::TestWatcher;

// "Green" beside "green" shows that letter case does not matter. The CSS colour is 128 and not
// 255, which a full-green value would get wrong.
TEST(Image, FillsWithCssColourNames) {
  const struct {
    const char* name;
    Rgb rgb;
  } cases[] = {{"green", {0, 128, 0}},
               {"Green", {0, 128, 0}},
               {"red", {255, 0, 0}},
               {"white", {255, 255, 255}},
               {"orange", {255, 165, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = Image::filled("RGB", {3, 2}, c.name);
    EXPECT_EQ(image.mode(), "RGB");
    EXPECT_EQ(image.width(), 3);
    EXPECT_EQ(image.height(), 2);
    // 3 * 2 pixels of 3 bytes each give 18, so rows are packed without padding.
    ASSERT_EQ(image.bytes().size(), 18u);
    EXPECT_EQ(image.pixel(0, 0), c.rgb);
    // (2, 1) is the last pixel, at bytes 15 to 17; with (0, 0) it checks both ends of the fill.
    EXPECT_EQ(image.pixel(2, 1), c.rgb);
  }
}

// Each case has one fault, so the message shows which check caught it. The last one is a single
// pixel over the limit: kMaxImageSide is 1024, hence "64x1025".
TEST(Image, RejectsWhatItCannotMake) {
  const struct {
    const char* mode;
    Size size;
    const char* colour;
    const char* message;
  } cases[] = {
      {"RGB", {64, 64}, "grene", "unknown CSS colour name 'grene'"},
      {"RGB", {64, 64}, "", "unknown CSS colour name ''"},
      {"RGBA", {64, 64}, "green", "unsupported mode 'RGBA'"},
      {"RGB", {0, 64}, "green", "size 0x64"},
      {"RGB", {64, kMaxImageSide + 1}, "green", "size 64x1025"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      Image::filled(c.mode, c.size, c.colour);
      ADD_FAILURE() << "no error";
    } catch (const TrayError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Green {0, 128, 0} becomes FF 00 80 00 for each pixel, alpha first. Little-endian words would
// give 00 80 00 FF, so the colour also reveals a wrong byte order.
TEST(Image, Argb32IsOpaqueAndBigEndian) {
  const auto bytes = argb32_network_order(Image::filled("RGB", {2, 1}, "green"));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xFF, 0x00, 0x80, 0x00, 0xFF, 0x00, 0x80, 0x00}));
}

TEST(Icon, RejectsEmptyNameAndItemWithoutAction) {
  const auto image = Image::filled("RGB", {1, 1}, "green");
  // An empty menu is allowed, as the next test shows, so the empty name alone causes this error.
  EXPECT_THROW(Icon("", image, "t", {}), TrayError);
  // The missing action is refused on construction, before a click could ever reach it.
  EXPECT_THROW(Icon("n", image, "t", {{"Leer", nullptr}}), TrayError);
}

TEST(Icon, StopBeforeRunMakesRunReturnAtOnce) {
  Icon icon("n", Image::filled("RGB", {1, 1}, "green"), "t", {});
  icon.stop();
  // A second stop() has to be harmless, since a quit action and an owner's cleanup may both call
  // it.
  icon.stop();
  EXPECT_TRUE(icon.stopped());
  icon.run();
  // An icon runs once: even a run() that returned at once because of the stop uses it up.
  EXPECT_THROW(icon.run(), TrayError);
}

TEST(Icon, NoSessionBusEndsRunWithTheReason) {
  test::TempDir dir;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  Icon icon("MeinApp", Image::filled("RGB", {1, 1}, "green"), "t", {});
  try {
    icon.run();
    ADD_FAILURE() << "run returned";
  } catch (const TrayError& e) {
    EXPECT_NE(std::string(e.what()).find("tray icon 'MeinApp': cannot reach the session D-Bus"),
              std::string::npos)
        << e.what();
  }
}

// An icon on a private bus, its loop on a thread of the test.
class IconOnBus : public ::testing::Test {
 protected:
  void SetUp() override { bus_.make_default(); }

  // Ends the loop before the members it uses are destroyed. This also covers tests that return
  // early from a failed ASSERT.
  void TearDown() override {
    if (icon_) icon_->stop();
    // A test that already called loop_.get() leaves the future invalid, and there is nothing more
    // to collect.
    if (loop_.valid()) {
      ASSERT_EQ(loop_.wait_for(test::kBusWait), std::future_status::ready);
      // get() rethrows what run() threw, so an error that a test did not expect still fails it.
      loop_.get();
    }
  }

  // Starts the loop; its end (or failure) shows in loop_.
  void start(std::vector<MenuItem> menu) {
    // The icon is built on the test's thread and stored before the loop starts, so tests can use
    // icon_ as soon as start() returns.
    icon_ = std::make_unique<Icon>("Probe", Image::filled("RGB", {4, 4}, "red"), "Probe title",
                                   std::move(menu));
    // std::launch::async forces a real thread. With the default policy the call might be deferred,
    // and the timed waits would never report it ready.
    loop_ = std::async(std::launch::async, [this] { icon_->run(); });
  }

  // Waiting leaves the future valid, so a test can still call get() afterwards to see how run()
  // ended.
  bool loop_ended() { return loop_.wait_for(test::kBusWait) == std::future_status::ready; }
  bool loop_ended_now() {
    return loop_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Members are destroyed in reverse order: loop_ first, whose destructor waits for the task, then
  // the icon, then the bus both depend on.
  PrivateSessionBus bus_;
  std::unique_ptr<Icon> icon_;
  std::future<void> loop_;
};

TEST_F(IconOnBus, MenuAnswersTheCallsHostsMake) {
  std::atomic<int> picked{0};
  auto pick = [&](int n) {
    // Appends n as a decimal digit, so the number records which items ran and in what order: 2 and
    // then 1 give 0 * 10 + 2 = 2, then 2 * 10 + 1 = 21.
    return [&picked, n](Icon&, const MenuItem&) { picked = picked * 10 + n; };
  };
  TestWatcher watcher(bus_.address());
  start({{"Eins", pick(1)}, {"Zwei", pick(2)}});
  const auto registered = watcher.wait_for_registrations(1);
  ASSERT_EQ(registered.size(), 1u);
  TestHost host(bus_.address(), registered[0]);

  auto props = host.item_properties();
  EXPECT_EQ(props.at("Id").get<std::string>(), "Probe");
  EXPECT_EQ(props.at("Title").get<std::string>(), "Probe title");
  const auto pixmap = test::first_pixmap(props.at("IconPixmap"));
  EXPECT_EQ(pixmap.width, 4);
  EXPECT_EQ(pixmap.pixels, std::vector<std::uint32_t>(16, 0xFFFF0000));

  // Depth 0 is the root alone; a property list narrows what comes back.
  EXPECT_TRUE(host.layout(0, 0).get<2>().empty());
  // The arguments are the parent id, the depth and the property names; depth -1 means the whole
  // tree.
  EXPECT_EQ(test::child_labels(host.layout(0, -1, {"label"})),
            (std::vector<std::string>{"Eins", "Zwei"}));
  // Element 2 of the layout is the list of children, and element 1 of a child is its property map,
  // which has to hold the one requested name and nothing else.
  auto only_enabled = host.layout(0, 1, {"enabled"}).get<2>()[0].get<test::MenuLayout>().get<1>();
  EXPECT_EQ(only_enabled.size(), 1u);
  EXPECT_EQ(only_enabled.count("enabled"), 1u);

  // An empty id list means every item, an empty name list every property.
  const auto all = host.group_properties({}, {});
  // The root counts too: ids 0, 1 and 2 make three entries, so index 2 is "Zwei".
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].get<1>().at("label").get<std::string>(), "Zwei");
  // The unknown id 99 is left out of the answer instead of failing the whole group.
  const auto some = host.group_properties({2, 99}, {"label"});
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].get<0>(), 2);
  EXPECT_EQ(some[0].get<1>().size(), 1u);

  EXPECT_FALSE(host.about_to_show(0));
  // The group call returns unknown ids as its result, while the single call below throws for the
  // same id.
  EXPECT_EQ(host.about_to_show_group({0, 1, 99}), (std::vector<std::int32_t>{99}));
  EXPECT_THROW(host.about_to_show(99), sdbus::Error);
  EXPECT_THROW(host.layout(7), sdbus::Error);
  // Two items have the ids 1 and 2, so 3 is the first id past the end.
  EXPECT_THROW(host.event(3, "clicked"), sdbus::Error);

  // Only "clicked" on an item acts; hosts also send "opened", "hovered" etc.
  host.event(0, "opened");
  host.event(1, "hovered");
  host.event(2, "clicked");
  host.event(1, "clicked");
  // The menu's own calls are answered in order, so a later call proves the
  // earlier picks have been queued; the picks run right after.
  host.about_to_show(0);
  icon_->stop();
  ASSERT_TRUE(loop_ended());
  // Had "hovered" acted on item 1, the result would be 121. Reading 21 after the loop's end also
  // shows that stop() did not discard the picks already queued.
  EXPECT_EQ(picked, 21);
}

// Covers both ways a look reaches a host: as the first state it reads, and as a change announced
// by signals after which it reads again.
TEST_F(IconOnBus, NewLookIsSignalledAndReadByTheHost) {
  ItemNameObserver names(bus_.address());
  // start() would run the loop at once, so the icon is built by hand to leave room for set_look()
  // before run().
  icon_ = std::make_unique<Icon>("Probe", Image::filled("RGB", {4, 4}, "green"), "Probe title",
                                 std::vector<MenuItem>{});
  // A look set before the loop runs is what the host reads first.
  icon_->set_look(Image::filled("RGB", {4, 4}, "red"), "docs: kaputt");
  loop_ = std::async(std::launch::async, [this] { icon_->run(); });
  const auto item = names.wait_for_item();
  ASSERT_FALSE(item.empty());
  // Joins after the first look is in place, so the counts in the loop below start at 1 with the
  // first change.
  test::ItemSignalRecorder signals(bus_.address(), item);
  TestHost host(bus_.address(), item);
  auto props = host.item_properties();
  EXPECT_EQ(test::first_pixmap(props.at("IconPixmap")).pixels,
            std::vector<std::uint32_t>(16, 0xFFFF0000));
  EXPECT_EQ(test::tooltip_texts(props.at("ToolTip")),
            (std::pair<std::string, std::string>{"Probe title", "docs: kaputt"}));

  // The icon is red at this point, so green and then red change the colour on each pass and a
  // stale picture would be noticed. The texts check that a tooltip can be cleared and that a line
  // break survives.
  const struct {
    const char* colour;
    const char* tooltip;
    std::uint32_t argb;
  } looks[] = {{"green", "", 0xFF008000}, {"red", "a\nb", 0xFFFF0000}};
  int n = 0;
  for (const auto& look : looks) {
    ++n;
    // set_look() is called from a thread that is neither the loop's nor the icon's creator; the
    // join means that the call has returned before the signals are awaited.
    std::thread([&] {
      icon_->set_look(Image::filled("RGB", {4, 4}, look.colour), look.tooltip);
    }).join();
    // Each look has to announce both the picture and the tooltip. Reading before the signals
    // arrive could still return the old properties.
    ASSERT_TRUE(signals.wait_for("NewIcon", n));
    ASSERT_TRUE(signals.wait_for("NewToolTip", n));
    props = host.item_properties();
    EXPECT_EQ(test::first_pixmap(props.at("IconPixmap")).pixels,
              std::vector<std::uint32_t>(16, look.argb));
    EXPECT_EQ(test::tooltip_texts(props.at("ToolTip")),
              (std::pair<std::string, std::string>{"Probe title", look.tooltip}));
    EXPECT_EQ(props.at("Title").get<std::string>(), "Probe title");
  }
}

// The item finds no watcher at first and has to register by itself when one appears, and once more
// when that one is replaced.
TEST_F(IconOnBus, RegistersWithAWatcherThatComesLaterAndAgainAfterItsRestart) {
  ItemNameObserver names(bus_.address());
  start({{"Eins", [](Icon&, const MenuItem&) {}}});
  const auto item = names.wait_for_item();
  ASSERT_FALSE(item.empty());
  // Once the item answers, its first attempt to register (to nobody) is over.
  TestHost(bus_.address(), item).item_properties();

  auto watcher = std::make_unique<TestWatcher>(bus_.address());
  EXPECT_EQ(watcher->wait_for_registrations(1), std::vector<std::string>{item});
  // The old watcher has to go first. A plain assignment would construct the new one while the old
  // still lived, and two would compete for the same role on the bus.
  watcher.reset();
  watcher = std::make_unique<TestWatcher>(bus_.address());
  // The new watcher starts with no registrations, so this one is a fresh call, and it names the
  // same item as before.
  EXPECT_EQ(watcher->wait_for_registrations(1), std::vector<std::string>{item});
}

TEST_F(IconOnBus, RefusedRegistrationIsReportedAndTheIconStays) {
  TestWatcher watcher(bus_.address(), /*refuse=*/true);
  // The refusal may be logged as soon as the loop runs, so the capture has to begin before
  // start().
  testing::internal::CaptureStderr();
  start({{"Eins", [](Icon&, const MenuItem&) {}}});
  const auto registered = watcher.wait_for_registrations(1);
  ASSERT_EQ(registered.size(), 1u);
  // The refusal is handled before the item answers a later call.
  TestHost(bus_.address(), registered[0]).item_properties();
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tray icon 'Probe': the StatusNotifierWatcher refused the item: "
                     "[org.freedesktop.DBus.Error.AccessDenied] not here"),
            std::string::npos)
      << err;
  // The refusal is already handled here, so a poll without waiting is enough to show that run()
  // did not end because of it. A later watcher could still accept the item.
  EXPECT_FALSE(loop_ended_now());
}

TEST_F(IconOnBus, StopFromAnotherThreadRemovesTheItem) {
  ItemNameObserver names(bus_.address());
  start({});
  const auto item = names.wait_for_item();
  ASSERT_FALSE(item.empty());
  // The join shows only that stop() returned; the end of the loop and the loss of the bus name are
  // checked separately below.
  std::thread([&] { icon_->stop(); }).join();
  ASSERT_TRUE(loop_ended());
  EXPECT_TRUE(names.wait_until_gone(item));
}

TEST_F(IconOnBus, StopFromWithinAnActionRemovesTheItemBeforeTheActionEnds) {
  ItemNameObserver names(bus_.address());
  std::promise<bool> gone_during_action;
  std::string item;
  start({{"Beenden", [&](Icon& icon, const MenuItem&) {
            icon.stop();
            // The action runs on the loop's thread and blocks it while waiting. The name can
            // therefore vanish in time only if stop() itself removes the item, and does not leave
            // that to the loop after the action. item is filled in before the click is sent.
            gone_during_action.set_value(names.wait_until_gone(item));
          }}});
  item = names.wait_for_item();
  ASSERT_FALSE(item.empty());
  TestHost(bus_.address(), item).event(1, "clicked");
  ASSERT_TRUE(loop_ended());
  EXPECT_TRUE(gone_during_action.get_future().get());
}

TEST_F(IconOnBus, FailingActionEndsTheLoopWithItsError) {
  ItemNameObserver names(bus_.address());
  start({{"Kaputt", [](Icon&, const MenuItem&) { throw std::runtime_error("action broke"); }}});
  const auto item = names.wait_for_item();
  TestHost(bus_.address(), item).event(1, "clicked");
  ASSERT_TRUE(loop_ended());
  // The action's own exception type comes through run() unchanged. Taking it here also leaves the
  // future invalid, so TearDown does not throw it again.
  EXPECT_THROW(loop_.get(), std::runtime_error);
  // The item leaves the bus on the error path too, so that no dead icon stays in the panel.
  EXPECT_TRUE(names.wait_until_gone(item));
}

TEST_F(IconOnBus, LosingTheBusEndsRunWithTheReason) {
  {
    // The observer's own loop must not see the bus go.
    ItemNameObserver names(bus_.address());
    start({});
    // The icon has to be on the bus before the bus stops; otherwise run() could fail with "cannot
    // reach the session D-Bus" instead of the error expected here.
    ASSERT_FALSE(names.wait_for_item().empty());
  }
  bus_.stop();
  ASSERT_TRUE(loop_ended());
  try {
    // Rethrows the loop's error and uses up the future, so TearDown has nothing left to collect.
    loop_.get();
    ADD_FAILURE() << "run returned";
  } catch (const TrayError& e) {
    EXPECT_NE(std::string(e.what()).find("tray icon 'Probe': D-Bus failure"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace vandrel::tray
