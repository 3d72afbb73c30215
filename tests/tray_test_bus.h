// A private session D-Bus for the tray tests, and the desktop's side of the
// StatusNotifierItem protocol played by the test: a watcher that records
// registrations, an observer of item names on the bus, and synchronous calls
// into an item and its menu.
#pragma once

#include <sdbus-c++/sdbus-c++.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace vandrel::test {

inline constexpr std::chrono::seconds kBusWait{10};

// A dbus-daemon of its own, with its socket in a scratch directory. Dies with
// the test process even if the test crashes.
class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  const std::string& address() const { return address_; }
  // Points DBUS_SESSION_BUS_ADDRESS at this bus; call before threads start.
  void make_default() const;
  // Ends the daemon now, as a logout does; idempotent.
  void stop();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// Plays org.kde.StatusNotifierWatcher until destroyed. A refusing one
// records each registration and answers it with an error.
class TestWatcher {
 public:
  explicit TestWatcher(const std::string& address, bool refuse = false);
  ~TestWatcher();
  // Waits until `count` registrations arrived; returns them all.
  std::vector<std::string> wait_for_registrations(std::size_t count) const;

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> registered_;
};

// Watches the bus for StatusNotifierItem names coming and going.
class ItemNameObserver {
 public:
  explicit ItemNameObserver(const std::string& address);
  ~ItemNameObserver();
  // Waits for an item name to appear; returns it.
  std::string wait_for_item() const;
  // Waits until `name` has gone from the bus; false on timeout.
  bool wait_until_gone(const std::string& name) const;

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  sdbus::Slot match_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::set<std::string> present_;
  std::set<std::string> gone_;
};

// Counts the signals that an item sends on its StatusNotifierItem interface
// (NewIcon, NewToolTip, ...), by name.
class ItemSignalRecorder {
 public:
  ItemSignalRecorder(const std::string& address, const std::string& item_service);
  ~ItemSignalRecorder();
  // Waits until `member` has come `count` times in all; false on timeout.
  bool wait_for(const std::string& member, int count) const;

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  sdbus::Slot match_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::string, int> counts_;
};

// The title and the description of an item's ToolTip property.
std::pair<std::string, std::string> tooltip_texts(const sdbus::Variant& tooltip);

using MenuProperties = std::map<std::string, sdbus::Variant>;
using MenuLayout = sdbus::Struct<std::int32_t, MenuProperties, std::vector<sdbus::Variant>>;
using MenuGroup = std::vector<sdbus::Struct<std::int32_t, MenuProperties>>;

// What a host does with an item: read it and use its menu. Synchronous calls
// on a connection of its own.
class TestHost {
 public:
  TestHost(const std::string& address, std::string item_service);
  std::map<std::string, sdbus::Variant> item_properties();
  MenuLayout layout(std::int32_t parent = 0, std::int32_t depth = -1,
                    std::vector<std::string> names = {});
  MenuGroup group_properties(std::vector<std::int32_t> ids, std::vector<std::string> names);
  bool about_to_show(std::int32_t id);
  // Returns the ids the item reported as errors.
  std::vector<std::int32_t> about_to_show_group(std::vector<std::int32_t> ids);
  void event(std::int32_t id, const std::string& event_id);

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::string service_;
  std::unique_ptr<sdbus::IProxy> item_;
  std::unique_ptr<sdbus::IProxy> menu_;
};

// Every pixel of the item's first IconPixmap as ARGB32 read in network byte
// order, and its size.
struct DecodedPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};
DecodedPixmap first_pixmap(const sdbus::Variant& icon_pixmap);

// The labels of a layout's children in order, and their "type" values.
std::vector<std::string> child_labels(const MenuLayout& layout);
std::vector<std::string> child_types(const MenuLayout& layout);

// Lines printed by a tray under test, waited for from the test thread.
class LineLog {
 public:
  void add(std::string_view line);
  // Waits until `count` lines are there; returns them all.
  std::vector<std::string> wait_for(std::size_t count) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace vandrel::test
