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

  void serve(Icon& icon);
};

namespace {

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

}  // namespace

void Icon::Platform::serve(Icon& icon) {
  auto conn = [&] {
    try {
      return sdbus::createSessionBusConnection();
    } catch (const sdbus::Error& e) {
      throw TrayError("tray icon '" + icon.name() +
                      "': cannot reach the session D-Bus: " + e.what());
    }
  }();
  connection = conn.get();
  bus_name = item_bus_name();

  auto pixmaps = [&icon] {
    const Image image = icon.image();
    return std::vector<Pixmap>{Pixmap(image.width(), image.height(), argb32_network_order(image))};
  };
  const MenuModel model(icon.menu());

  auto item = sdbus::createObject(*conn, kItemPath);
  auto text = [](std::string s) { return [s = std::move(s)] { return s; }; };
  item->registerProperty("Category")
      .onInterface(kItemInterface)
      .withGetter(text("ApplicationStatus"));
  item->registerProperty("Id").onInterface(kItemInterface).withGetter(text(icon.name()));
  item->registerProperty("Title").onInterface(kItemInterface).withGetter(text(icon.title()));
  item->registerProperty("Status").onInterface(kItemInterface).withGetter(text("Active"));
  item->registerProperty("WindowId").onInterface(kItemInterface).withGetter([] {
    return std::int32_t{0};
  });
  item->registerProperty("IconThemePath").onInterface(kItemInterface).withGetter(text(""));
  item->registerProperty("IconName").onInterface(kItemInterface).withGetter(text(""));
  item->registerProperty("IconPixmap").onInterface(kItemInterface).withGetter(pixmaps);
  for (const char* name : {"OverlayIconName", "AttentionIconName", "AttentionMovieName"}) {
    item->registerProperty(name).onInterface(kItemInterface).withGetter(text(""));
  }
  for (const char* name : {"OverlayIconPixmap", "AttentionIconPixmap"}) {
    item->registerProperty(name).onInterface(kItemInterface).withGetter([] {
      return std::vector<Pixmap>{};
    });
  }
  item->registerProperty("ToolTip").onInterface(kItemInterface).withGetter([&] {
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

  auto menu = sdbus::createObject(*conn, kMenuPath);
  menu->registerProperty("Version").onInterface(kMenuInterface).withGetter([] {
    return std::uint32_t{3};
  });
  menu->registerProperty("TextDirection").onInterface(kMenuInterface).withGetter(text("ltr"));
  menu->registerProperty("Status").onInterface(kMenuInterface).withGetter(text("normal"));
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

  conn->requestName(bus_name);
  name_held = true;

  // Asynchronous, because a watcher may call back into the item (to read its
  // properties) before it answers.
  auto watcher = sdbus::createProxy(*conn, kWatcherName, kWatcherPath);
  std::vector<sdbus::PendingAsyncCall> registrations;
  auto register_item = [&] {
    if (!name_held) return;
    std::erase_if(registrations,
                  [](const sdbus::PendingAsyncCall& call) { return !call.isPending(); });
    registrations.push_back(
        watcher->callMethodAsync("RegisterStatusNotifierItem")
            .onInterface(kWatcherName)
            .withArguments(bus_name)
            .uponReplyInvoke([name = icon.name()](const sdbus::Error* error) {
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
  };
  auto watcher_owner = conn->addMatch(
      std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                  "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
          kWatcherName + "'",
      [&](sdbus::Message& message) {
        std::string name, old_owner, new_owner;
        message >> name >> old_owner >> new_owner;
        if (!new_owner.empty()) register_item();
      });
  register_item();
  // What the icon showed before the loop is what hosts read first.
  icon.take_look_change();

  while (!icon.stopped()) {
    const bool processed = conn->processPendingRequest();
    auto picks = std::move(picked);
    picked.clear();
    for (auto index : picks) icon.activate(index);
    if (processed) continue;
    if (icon.stopped()) break;

    const auto poll_data = conn->getEventLoopPollData();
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
      item->emitSignal("NewIcon").onInterface(kItemInterface);
      item->emitSignal("NewToolTip").onInterface(kItemInterface);
    }
  }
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
