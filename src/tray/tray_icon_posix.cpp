// The icon on Linux desktops: a freedesktop StatusNotifierItem on the session
// D-Bus, its menu exported as com.canonical.dbusmenu. The item registers with
// org.kde.StatusNotifierWatcher, and again whenever a watcher appears or is
// replaced (panels often start after the programs of a session).
//
// Everything D-Bus happens on the thread inside run(): the loop polls the bus
// and an eventfd that stop() writes, so no sdbus-c++ object is ever touched
// from another thread. Menu picks are queued by the Event handler and run
// after its reply is sent, so a slow action never leaves the panel waiting.
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <tuple>

#include "tray/tray_icon.h"

namespace vandrel::tray {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
// The menu never changes, so its layout keeps one revision.
constexpr std::uint32_t kLayoutRevision = 1;

using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;
using Properties = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Properties, std::vector<sdbus::Variant>>;
using GroupEntry = sdbus::Struct<std::int32_t, Properties>;
using EventEntry = sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>;

std::atomic<unsigned> g_item_counter{0};

std::string item_bus_name() {
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
         std::to_string(++g_item_counter);
}

bool wanted(const std::vector<std::string>& names, const std::string& name) {
  if (names.empty()) return true;
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

struct Icon::Platform {
  int wake_fd = -1;  // eventfd; stop() writes it to wake the loop

  // Below: only touched on the loop thread.
  sdbus::IConnection* connection = nullptr;
  std::string bus_name;
  bool name_held = false;
  std::vector<std::size_t> picked;  // menu indices clicked, not yet acted on

  ~Platform() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void release_name() {
    if (!name_held || connection == nullptr) return;
    name_held = false;
    try {
      connection->releaseName(bus_name);
    } catch (const sdbus::Error&) {
      // The connection is going away anyway; the bus drops the name with it.
    }
  }

  // Shows the icon until it is stopped, step by step below.
  void serve(Icon& icon);

 private:
  std::unique_ptr<sdbus::IConnection> connect(const Icon& icon);
  void take_name();
  void loop(Icon& icon, sdbus::IObject& item);
  void teardown();
};

namespace {

// A getter that always gives the same text.
auto constant(std::string text) {
  return [text = std::move(text)] { return text; };
}

// The dbusmenu side: item 0 is the root, items 1..n the menu entries.
class MenuModel {
 public:
  explicit MenuModel(const std::vector<MenuItem>& menu) : menu_(menu) {}

  bool known(std::int32_t id) const {
    return id >= 0 && static_cast<std::size_t>(id) <= menu_.size();
  }

  Properties properties(std::int32_t id, const std::vector<std::string>& names) const {
    Properties props;
    auto put = [&](const std::string& key, sdbus::Variant value) {
      if (wanted(names, key)) props.emplace(key, std::move(value));
    };
    if (id == 0) {
      put("children-display", sdbus::Variant(std::string("submenu")));
    } else {
      put("label", sdbus::Variant(menu_[static_cast<std::size_t>(id) - 1].text));
      put("enabled", sdbus::Variant(true));
      put("visible", sdbus::Variant(true));
    }
    return props;
  }

  Layout layout(std::int32_t parent, std::int32_t depth,
                const std::vector<std::string>& names) const {
    require_known(parent);
    std::vector<sdbus::Variant> children;
    if (parent == 0 && depth != 0) {
      for (std::size_t i = 1; i <= menu_.size(); ++i) {
        const auto id = static_cast<std::int32_t>(i);
        children.emplace_back(Layout(id, properties(id, names), std::vector<sdbus::Variant>{}));
      }
    }
    return Layout(parent, properties(parent, names), std::move(children));
  }

  std::vector<GroupEntry> group(std::vector<std::int32_t> ids,
                                const std::vector<std::string>& names) const {
    if (ids.empty()) {
      for (std::size_t i = 0; i <= menu_.size(); ++i) ids.push_back(static_cast<std::int32_t>(i));
    }
    std::vector<GroupEntry> out;
    for (auto id : ids) {
      if (known(id)) out.emplace_back(id, properties(id, names));
    }
    return out;
  }

  void require_known(std::int32_t id) const {
    if (!known(id)) throw sdbus::Error(kInvalidArgs, "unknown menu item id " + std::to_string(id));
  }

  // The menu index behind a "clicked" on `id`, or none for other events and
  // for the root.
  std::optional<std::size_t> clicked(std::int32_t id, const std::string& event) const {
    require_known(id);
    if (event != "clicked" || id == 0) return std::nullopt;
    return static_cast<std::size_t>(id) - 1;
  }

 private:
  const std::vector<MenuItem>& menu_;
};

// The StatusNotifierItem object: what hosts read and the signals on which
// they read it again. Its getters read the icon while the object lives.
std::unique_ptr<sdbus::IObject> export_item(sdbus::IConnection& conn, const Icon& icon) {
  auto pixmaps = [&icon] {
    const Image image = icon.image();
    return std::vector<Pixmap>{Pixmap(image.width(), image.height(), argb32_network_order(image))};
  };
  auto item = sdbus::createObject(conn, kItemPath);
  item->registerProperty("Category")
      .onInterface(kItemInterface)
      .withGetter(constant("ApplicationStatus"));
  item->registerProperty("Id").onInterface(kItemInterface).withGetter(constant(icon.name()));
  item->registerProperty("Title").onInterface(kItemInterface).withGetter(constant(icon.title()));
  item->registerProperty("Status").onInterface(kItemInterface).withGetter(constant("Active"));
  item->registerProperty("WindowId").onInterface(kItemInterface).withGetter([] {
    return std::int32_t{0};
  });
  item->registerProperty("IconThemePath").onInterface(kItemInterface).withGetter(constant(""));
  item->registerProperty("IconName").onInterface(kItemInterface).withGetter(constant(""));
  item->registerProperty("IconPixmap").onInterface(kItemInterface).withGetter(pixmaps);
  for (const char* name : {"OverlayIconName", "AttentionIconName", "AttentionMovieName"}) {
    item->registerProperty(name).onInterface(kItemInterface).withGetter(constant(""));
  }
  for (const char* name : {"OverlayIconPixmap", "AttentionIconPixmap"}) {
    item->registerProperty(name).onInterface(kItemInterface).withGetter([] {
      return std::vector<Pixmap>{};
    });
  }
  item->registerProperty("ToolTip").onInterface(kItemInterface).withGetter([&icon] {
    return ToolTip(std::string(), std::vector<Pixmap>{}, icon.title(), icon.tooltip());
  });
  item->registerProperty("ItemIsMenu").onInterface(kItemInterface).withGetter([] { return true; });
  item->registerProperty("Menu").onInterface(kItemInterface).withGetter([] {
    return sdbus::ObjectPath(kMenuPath);
  });
  // With ItemIsMenu the host opens the menu itself; the clicks need no answer.
  for (const char* name : {"ContextMenu", "Activate", "SecondaryActivate"}) {
    item->registerMethod(name)
        .onInterface(kItemInterface)
        .withInputParamNames("x", "y")
        .implementedAs([](std::int32_t, std::int32_t) {});
  }
  item->registerMethod("Scroll")
      .onInterface(kItemInterface)
      .withInputParamNames("delta", "orientation")
      .implementedAs([](std::int32_t, const std::string&) {});
  for (const char* name :
       {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"}) {
    item->registerSignal(name).onInterface(kItemInterface);
  }
  item->registerSignal("NewStatus")
      .onInterface(kItemInterface)
      .withParameters<std::string>("status");
  item->finishRegistration();
  return item;
}

// The dbusmenu object over `model`. Clicks land in `picked`; the model and
// `picked` must outlive the object.
std::unique_ptr<sdbus::IObject> export_menu(sdbus::IConnection& conn, const MenuModel& model,
                                            std::vector<std::size_t>& picked) {
  auto menu = sdbus::createObject(conn, kMenuPath);
  menu->registerProperty("Version").onInterface(kMenuInterface).withGetter([] {
    return std::uint32_t{3};
  });
  menu->registerProperty("TextDirection").onInterface(kMenuInterface).withGetter(constant("ltr"));
  menu->registerProperty("Status").onInterface(kMenuInterface).withGetter(constant("normal"));
  menu->registerProperty("IconThemePath").onInterface(kMenuInterface).withGetter([] {
    return std::vector<std::string>{};
  });
  menu->registerMethod("GetLayout")
      .onInterface(kMenuInterface)
      .withInputParamNames("parentId", "recursionDepth", "propertyNames")
      .withOutputParamNames("revision", "layout")
      .implementedAs(
          [&](std::int32_t parent, std::int32_t depth, const std::vector<std::string>& names) {
            return std::tuple<std::uint32_t, Layout>(kLayoutRevision,
                                                     model.layout(parent, depth, names));
          });
  menu->registerMethod("GetGroupProperties")
      .onInterface(kMenuInterface)
      .withInputParamNames("ids", "propertyNames")
      .withOutputParamNames("properties")
      .implementedAs(
          [&](const std::vector<std::int32_t>& ids, const std::vector<std::string>& names) {
            return model.group(ids, names);
          });
  menu->registerMethod("GetProperty")
      .onInterface(kMenuInterface)
      .withInputParamNames("id", "name")
      .withOutputParamNames("value")
      .implementedAs([&](std::int32_t id, const std::string& name) {
        model.require_known(id);
        auto props = model.properties(id, {name});
        if (props.empty())
          throw sdbus::Error(kInvalidArgs, "menu item " + std::to_string(id) + " has no " + name);
        return props.begin()->second;
      });
  menu->registerMethod("Event")
      .onInterface(kMenuInterface)
      .withInputParamNames("id", "eventId", "data", "timestamp")
      .implementedAs(
          [&](std::int32_t id, const std::string& event, const sdbus::Variant&, std::uint32_t) {
            if (auto index = model.clicked(id, event)) picked.push_back(*index);
          });
  menu->registerMethod("EventGroup")
      .onInterface(kMenuInterface)
      .withInputParamNames("events")
      .withOutputParamNames("idErrors")
      .implementedAs([&](const std::vector<EventEntry>& events) {
        std::vector<std::int32_t> errors;
        for (const auto& e : events) {
          const auto id = e.get<0>();
          if (!model.known(id)) {
            errors.push_back(id);
          } else if (auto index = model.clicked(id, e.get<1>())) {
            picked.push_back(*index);
          }
        }
        return errors;
      });
  menu->registerMethod("AboutToShow")
      .onInterface(kMenuInterface)
      .withInputParamNames("id")
      .withOutputParamNames("needUpdate")
      .implementedAs([&](std::int32_t id) {
        model.require_known(id);
        return false;
      });
  menu->registerMethod("AboutToShowGroup")
      .onInterface(kMenuInterface)
      .withInputParamNames("ids")
      .withOutputParamNames("updatesNeeded", "idErrors")
      .implementedAs([&](const std::vector<std::int32_t>& ids) {
        std::vector<std::int32_t> errors;
        for (auto id : ids) {
          if (!model.known(id)) errors.push_back(id);
        }
        return std::tuple<std::vector<std::int32_t>, std::vector<std::int32_t>>(
            std::vector<std::int32_t>{}, errors);
      });
  menu->registerSignal("ItemsPropertiesUpdated")
      .onInterface(kMenuInterface)
      .withParameters<std::vector<GroupEntry>,
                      std::vector<sdbus::Struct<std::int32_t, std::vector<std::string>>>>(
          "updatedProps", "removedProps");
  menu->registerSignal("LayoutUpdated")
      .onInterface(kMenuInterface)
      .withParameters<std::uint32_t, std::int32_t>("revision", "parent");
  menu->registerSignal("ItemActivationRequested")
      .onInterface(kMenuInterface)
      .withParameters<std::int32_t, std::uint32_t>("id", "timestamp");
  menu->finishRegistration();
  return menu;
}

// The item's registration with the StatusNotifierWatcher: made at once, and
// again whenever a watcher takes the watcher's name, as long as the item
// holds its bus name. Asynchronous, because a watcher may call back into the
// item (to read its properties) before it answers.
class WatcherRegistration {
 public:
  WatcherRegistration(sdbus::IConnection& conn, const std::string& bus_name, const bool& name_held,
                      std::string icon_name)
      : bus_name_(bus_name),
        name_held_(name_held),
        icon_name_(std::move(icon_name)),
        watcher_(sdbus::createProxy(conn, kWatcherName, kWatcherPath)) {
    watcher_owner_ = conn.addMatch(
        std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
            kWatcherName + "'",
        [this](sdbus::Message& message) {
          std::string name, old_owner, new_owner;
          message >> name >> old_owner >> new_owner;
          if (!new_owner.empty()) register_item();
        });
    register_item();
  }
  WatcherRegistration(const WatcherRegistration&) = delete;
  WatcherRegistration& operator=(const WatcherRegistration&) = delete;

 private:
  void register_item() {
    if (!name_held_) return;
    std::erase_if(registrations_,
                  [](const sdbus::PendingAsyncCall& call) { return !call.isPending(); });
    registrations_.push_back(
        watcher_->callMethodAsync("RegisterStatusNotifierItem")
            .onInterface(kWatcherName)
            .withArguments(bus_name_)
            .uponReplyInvoke([name = icon_name_](const sdbus::Error* error) {
              // No watcher yet is the usual case at login;
              // the one that comes up later is told then.
              if (error == nullptr ||
                  error->getName() == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                  error->getName() == "org.freedesktop.DBus.Error.NameHasNoOwner") {
                return;
              }
              std::cerr << "tray icon '" + name +
                               "': the StatusNotifierWatcher refused the item: " + error->what() +
                               "\n"
                        << std::flush;
            }));
  }

  const std::string& bus_name_;
  const bool& name_held_;
  const std::string icon_name_;
  // Declared in this order so that the match goes first, then the calls in
  // flight, then the proxy they were made on.
  std::unique_ptr<sdbus::IProxy> watcher_;
  std::vector<sdbus::PendingAsyncCall> registrations_;
  sdbus::Slot watcher_owner_;
};

}  // namespace

void Icon::Platform::serve(Icon& icon) {
  // The locals go in reverse order: the registration, the objects, then the
  // connection they live on.
  auto conn = connect(icon);
  const MenuModel model(icon.menu());
  auto item = export_item(*conn, icon);
  auto menu = export_menu(*conn, model, picked);
  take_name();
  WatcherRegistration registration(*conn, bus_name, name_held, icon.name());
  // What the icon showed before the loop is what hosts read first.
  icon.take_look_change();
  loop(icon, *item);
  teardown();
}

std::unique_ptr<sdbus::IConnection> Icon::Platform::connect(const Icon& icon) {
  std::unique_ptr<sdbus::IConnection> conn;
  try {
    conn = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    throw TrayError("tray icon '" + icon.name() + "': cannot reach the session D-Bus: " + e.what());
  }
  connection = conn.get();
  bus_name = item_bus_name();
  return conn;
}

void Icon::Platform::take_name() {
  connection->requestName(bus_name);
  name_held = true;
}

// Until stop(): answers the bus, runs the picked actions once their replies
// are out, and tells hosts of a changed look.
void Icon::Platform::loop(Icon& icon, sdbus::IObject& item) {
  while (!icon.stopped()) {
    const bool processed = connection->processPendingRequest();
    auto picks = std::move(picked);
    picked.clear();
    for (auto index : picks) icon.activate(index);
    if (processed) continue;
    if (icon.stopped()) break;

    const auto poll_data = connection->getEventLoopPollData();
    pollfd fds[2] = {{poll_data.fd, poll_data.events, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, poll_data.getPollTimeout()) < 0 && errno != EINTR) {
      throw TrayError("tray icon '" + icon.name() + "': poll failed: " + std::strerror(errno));
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
    }
    if (icon.take_look_change()) {
      // Hosts read the properties again on these signals.
      item.emitSignal("NewIcon").onInterface(kItemInterface);
      item.emitSignal("NewToolTip").onInterface(kItemInterface);
    }
  }
}

// The icon leaves the panel with the name; the objects and the connection
// go as serve() returns.
void Icon::Platform::teardown() {
  release_name();
  connection = nullptr;
}

Icon::~Icon() = default;

void Icon::run() {
  {
    std::lock_guard lock(mutex_);
    if (run_called_) throw TrayError("tray icon '" + name_ + "': run() called twice");
    run_called_ = true;
    if (stop_requested_) return;
    auto platform = std::make_shared<Platform>();
    platform->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (platform->wake_fd < 0) {
      throw TrayError("tray icon '" + name_ + "': eventfd failed: " + std::strerror(errno));
    }
    platform_ = std::move(platform);
    loop_thread_ = std::this_thread::get_id();
  }
  struct Cleanup {
    Icon& icon;
    ~Cleanup() {
      std::lock_guard lock(icon.mutex_);
      icon.platform_.reset();
      icon.loop_thread_ = {};
    }
  } cleanup{*this};
  try {
    platform_->serve(*this);
  } catch (const sdbus::Error& e) {
    throw TrayError("tray icon '" + name_ + "': D-Bus failure: " + e.what());
  }
}

void Icon::redraw() {
  if (!platform_) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(platform_->wake_fd, &one, sizeof one);
}

void Icon::stop() {
  std::unique_lock lock(mutex_);
  if (stop_requested_) return;
  stop_requested_ = true;
  if (!platform_) return;
  if (loop_thread_ == std::this_thread::get_id()) {
    // From within a menu action: take the icon off the panel now, before
    // the action goes on with whatever else it does.
    lock.unlock();
    platform_->release_name();
    return;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(platform_->wake_fd, &one, sizeof one);
}

}  // namespace vandrel::tray
