// The private bus and the test's side of the tray protocol.
#include "tray_test_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <tuple>

namespace vandrel::test {
namespace {

// Runs a private dbus-daemon and plays the desktop's half of the tray protocol against it. The
// watcher, the name observer, the signal recorder and the host each open their own connection to
// the bus address. The first three run an event loop on it, and their callbacks change state under
// a mutex and wake the test thread, which waits at most kBusWait. The host makes blocking calls
// instead, and its constructor needs an item that already answers. The free functions at the end
// unpack D-Bus values into plain types.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPrefix = "org.kde.StatusNotifierItem-";
// In microseconds: 10'000'000 is 10 s, as long as kBusWait.
constexpr std::uint64_t kCallTimeoutUsec = 10'000'000;

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  const std::string daemon = "/usr/bin/dbus-daemon";
  const std::string listen = "--address=unix:path=" + (dir_ / "bus").string();
  int fds[2];
  // Both ends close on exec, so the daemon keeps just the copy that dup2 puts on its stdout, where
  // the flag is cleared.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers a parent that dies after the prctl. One that died before it has
    // already been replaced as parent, which this comparison with the pid taken ahead of the fork
    // shows.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    // --nofork keeps the daemon in the process pid_ names, so that signals and waitpid reach it.
    // --print-address without a descriptor writes to stdout, which is the pipe.
    const char* argv[] = {daemon.c_str(), "--session",       "--nofork", "--nopidfile",
                          listen.c_str(), "--print-address", nullptr};
    ::execv(daemon.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  // With the parent's write end closed, read() returns 0 once the daemon exits, so a daemon that
  // cannot start ends the loop at once instead of at the deadline.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kBusWait;
  while (out.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew in each round, so an address that arrives in pieces still
    // shares one deadline.
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const auto n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // A timeout, a failed poll or read and an early end of output all end up here. The child is
  // killed and reaped by hand, because a constructor that throws does not get its destructor run.
  if (out.find('\n') == std::string::npos) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("dbus-daemon did not print its address");
  }
  address_ = out.substr(0, out.find('\n'));
}

PrivateSessionBus::~PrivateSessionBus() { stop(); }

void PrivateSessionBus::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  // Lets the destructor run after an explicit stop() without signalling a process id that the
  // system may have given to another process.
  pid_ = -1;
}

void PrivateSessionBus::make_default() const {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

TestWatcher::TestWatcher(const std::string& address, bool refuse)
    : connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
  object_ = sdbus::createObject(*connection_, "/StatusNotifierWatcher");
  // Taking a Result lets the handler send its reply itself, in the middle of its work. A plain
  // return value would go out after the handler ended, when the test thread may already be awake.
  object_->registerMethod("RegisterStatusNotifierItem")
      .onInterface(kWatcherName)
      .withInputParamNames("service")
      .implementedAs([this, refuse](sdbus::Result<>&& result, std::string service) {
        // Answer first, then tell the test: whatever the test does next
        // reaches the item after this answer.
        if (refuse) {
          result.returnError(sdbus::Error("org.freedesktop.DBus.Error.AccessDenied", "not here"));
        } else {
          result.returnResults();
        }
        std::lock_guard lock(mutex_);
        registered_.push_back(service);
        cv_.notify_all();
      });
  object_->registerMethod("RegisterStatusNotifierHost")
      .onInterface(kWatcherName)
      .withInputParamNames("service")
      .implementedAs([](const std::string&) {});
  object_->registerProperty("IsStatusNotifierHostRegistered")
      .onInterface(kWatcherName)
      .withGetter([] { return true; });
  object_->registerProperty("ProtocolVersion").onInterface(kWatcherName).withGetter([] {
    return std::int32_t{0};
  });
  // Runs on the event loop's thread, so the list is copied under the lock.
  object_->registerProperty("RegisteredStatusNotifierItems")
      .onInterface(kWatcherName)
      .withGetter([this] {
        std::lock_guard lock(mutex_);
        return registered_;
      });
  object_->finishRegistration();
  // The name is requested after the object is complete, so whoever sees it appear finds every
  // method and property in place.
  connection_->requestName(kWatcherName);
  connection_->enterEventLoopAsync();
}

// The loop has to stop first: connection_ is declared first and so destroyed last, and a handler
// still running by then would use a mutex and a list that are already gone.
TestWatcher::~TestWatcher() {
  connection_->leaveEventLoop();
  object_.reset();
}

// On a timeout this returns what has arrived so far, so callers have to check the size.
std::vector<std::string> TestWatcher::wait_for_registrations(std::size_t count) const {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, kBusWait, [&] { return registered_.size() >= count; });
  return registered_;
}

ItemNameObserver::ItemNameObserver(const std::string& address)
    : connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
  // NameOwnerChanged reports changes, so the observer must exist before the item takes its name.
  // The namespace also lets org.kde.StatusNotifierWatcher through, which is why the callback
  // checks the prefix.
  match_ = connection_->addMatch(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='"
      "NameOwnerChanged',"
      "arg0namespace='org.kde'",
      [this](sdbus::Message& message) {
        std::string name, old_owner, new_owner;
        message >> name >> old_owner >> new_owner;
        if (name.rfind(kItemPrefix, 0) != 0) return;
        std::lock_guard lock(mutex_);
        // An empty new owner means that the name left the bus. gone_ keeps it, so
        // wait_until_gone() also succeeds for a name that left before the call.
        if (new_owner.empty()) {
          present_.erase(name);
          gone_.insert(name);
        } else {
          present_.insert(name);
        }
        cv_.notify_all();
      });
  connection_->enterEventLoopAsync();
}

ItemNameObserver::~ItemNameObserver() {
  connection_->leaveEventLoop();
  match_.reset();
}

// Returns an empty string on a timeout, and the first name in sorted order if several are present.
std::string ItemNameObserver::wait_for_item() const {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, kBusWait, [&] { return !present_.empty(); })) return "";
  return *present_.begin();
}

bool ItemNameObserver::wait_until_gone(const std::string& name) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, kBusWait, [&] { return gone_.count(name) > 0; });
}

TestHost::TestHost(const std::string& address, std::string item_service)
    : connection_(sdbus::createSessionBusConnectionWithAddress(address)),
      service_(std::move(item_service)) {
  // The menu's path comes from the item itself, so a failed property read throws out of the
  // constructor.
  item_ = sdbus::createProxy(*connection_, service_, "/StatusNotifierItem");
  std::string menu_path =
      item_->getProperty("Menu").onInterface("org.kde.StatusNotifierItem").get<sdbus::ObjectPath>();
  menu_ = sdbus::createProxy(*connection_, service_, menu_path);
}

std::map<std::string, sdbus::Variant> TestHost::item_properties() {
  std::map<std::string, sdbus::Variant> props;
  item_->callMethod("GetAll")
      .onInterface("org.freedesktop.DBus.Properties")
      .withTimeout(kCallTimeoutUsec)
      .withArguments(std::string("org.kde.StatusNotifierItem"))
      .storeResultsTo(props);
  return props;
}

MenuLayout TestHost::layout(std::int32_t parent, std::int32_t depth,
                            std::vector<std::string> names) {
  std::uint32_t revision = 0;
  MenuLayout layout;
  menu_->callMethod("GetLayout")
      .onInterface("com.canonical.dbusmenu")
      .withTimeout(kCallTimeoutUsec)
      .withArguments(parent, depth, names)
      .storeResultsTo(revision, layout);
  return layout;
}

MenuGroup TestHost::group_properties(std::vector<std::int32_t> ids,
                                     std::vector<std::string> names) {
  MenuGroup group;
  menu_->callMethod("GetGroupProperties")
      .onInterface("com.canonical.dbusmenu")
      .withTimeout(kCallTimeoutUsec)
      .withArguments(ids, names)
      .storeResultsTo(group);
  return group;
}

bool TestHost::about_to_show(std::int32_t id) {
  // Starts as true, so a false result can only have come from the reply.
  bool need_update = true;
  menu_->callMethod("AboutToShow")
      .onInterface("com.canonical.dbusmenu")
      .withTimeout(kCallTimeoutUsec)
      .withArguments(id)
      .storeResultsTo(need_update);
  return need_update;
}

std::vector<std::int32_t> TestHost::about_to_show_group(std::vector<std::int32_t> ids) {
  // The errors are the second result, so the updates have to be unpacked first even though they
  // are dropped.
  std::vector<std::int32_t> updates, errors;
  menu_->callMethod("AboutToShowGroup")
      .onInterface("com.canonical.dbusmenu")
      .withTimeout(kCallTimeoutUsec)
      .withArguments(ids)
      .storeResultsTo(updates, errors);
  return errors;
}

void TestHost::event(std::int32_t id, const std::string& event_id) {
  // Without storeResultsTo, sdbus-c++ makes the call when the temporary dies at the end of the
  // statement, and still waits for the reply.
  menu_->callMethod("Event")
      .onInterface("com.canonical.dbusmenu")
      .withTimeout(kCallTimeoutUsec)
      .withArguments(id, event_id, sdbus::Variant(std::string()), std::uint32_t{0});
}

ItemSignalRecorder::ItemSignalRecorder(const std::string& address, const std::string& item_service)
    : connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
  match_ = connection_->addMatch(
      "type='signal',sender='" + item_service +
          "',path='/StatusNotifierItem',interface='org.kde.StatusNotifierItem'",
      [this](sdbus::Message& message) {
        std::lock_guard lock(mutex_);
        ++counts_[message.getMemberName()];
        cv_.notify_all();
      });
  connection_->enterEventLoopAsync();
}

ItemSignalRecorder::~ItemSignalRecorder() {
  connection_->leaveEventLoop();
  match_.reset();
}

// Counts from the recorder's construction, not from the last wait: after a wait for 2, the next
// signal of that name is awaited with 3.
bool ItemSignalRecorder::wait_for(const std::string& member, int count) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, kBusWait, [&] {
    auto it = counts_.find(member);
    return it != counts_.end() && it->second >= count;
  });
}

std::pair<std::string, std::string> tooltip_texts(const sdbus::Variant& tooltip) {
  using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
  auto t = tooltip.get<sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>>();
  return {t.get<2>(), t.get<3>()};
}

DecodedPixmap first_pixmap(const sdbus::Variant& icon_pixmap) {
  using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
  auto pixmaps = icon_pixmap.get<std::vector<Pixmap>>();
  if (pixmaps.empty()) return {};
  DecodedPixmap out{pixmaps[0].get<0>(), pixmaps[0].get<1>(), {}};
  const auto& bytes = pixmaps[0].get<2>();
  // Bytes FF 10 20 30 become 0xFF102030. The bound i + 3 drops an incomplete last pixel, so 7
  // bytes give one pixel.
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
    out.pixels.push_back(std::uint32_t{bytes[i]} << 24 | std::uint32_t{bytes[i + 1]} << 16 |
                         std::uint32_t{bytes[i + 2]} << 8 | std::uint32_t{bytes[i + 3]});
  }
  return out;
}

namespace {

std::vector<std::string> child_property(const MenuLayout& layout, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& child : layout.get<2>()) {
    auto props = child.get<MenuLayout>().get<1>();
    auto it = props.find(key);
    // A child without the key adds an empty string, which keeps the results in step with the
    // children's positions.
    out.push_back(it == props.end() ? "" : it->second.get<std::string>());
  }
  return out;
}

}  // namespace

std::vector<std::string> child_labels(const MenuLayout& layout) {
  return child_property(layout, "label");
}
std::vector<std::string> child_types(const MenuLayout& layout) {
  return child_property(layout, "type");
}

void LineLog::add(std::string_view line) {
  std::lock_guard lock(mutex_);
  // Stores a copy, so the caller's buffer may go away after the call.
  lines_.emplace_back(line);
  cv_.notify_all();
}

std::vector<std::string> LineLog::wait_for(std::size_t count) const {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, kBusWait, [&] { return lines_.size() >= count; });
  return lines_;
}

}  // namespace vandrel::test
