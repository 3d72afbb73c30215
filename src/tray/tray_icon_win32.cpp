// The icon on Windows: a Shell notification icon owned by a hidden window on
// the loop thread, its menu a popup shown with TrackPopupMenu. The window is
// a hidden top-level one, not a message-only one, because only top-level
// windows hear "TaskbarCreated", on which the icon is added again after
// Explorer restarts (or first starts, when the agent came up before it).
//
// Everything Win32 happens on the thread inside run(); stop() from another
// thread only posts a message to the window.
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include <cstdint>
#include <cwchar>
#include <exception>
#include <iterator>
#include <string>

#include "base/wide_text_win32.h"
#include "tray/tray_icon.h"

namespace vandrel::tray {
namespace {

constexpr UINT kTrayMessage = WM_APP + 1;  // from the Shell, about our icon
constexpr UINT kStopMessage = WM_APP + 2;  // from stop() on another thread
constexpr UINT kLookMessage = WM_APP + 3;  // from set_look() on another thread
constexpr UINT kIconId = 1;
constexpr const wchar_t* kWindowClass = L"VandrelTrayIconWindow";

std::string last_error(const char* what) {
  return std::string(what) + " failed (error " + std::to_string(::GetLastError()) + ")";
}

// A 32-bit icon with every pixel from the image, fully opaque.
HICON make_icon(const Image& image) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width();
  header.bV5Height = -image.height();  // top-down rows, as the image keeps them
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                      DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (colour == nullptr || bits == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  const auto& rgb = image.bytes();
  for (std::size_t i = 0, o = 0; i + 2 < rgb.size(); i += 3, o += 4) {
    out[o] = rgb[i + 2];  // blue
    out[o + 1] = rgb[i + 1];
    out[o + 2] = rgb[i];
    out[o + 3] = 0xFF;
  }
  HBITMAP mask = ::CreateBitmap(image.width(), image.height(), 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = colour;
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(colour);
  if (mask != nullptr) ::DeleteObject(mask);
  return icon;
}

}  // namespace

struct Icon::Platform {
  HWND window = nullptr;  // written under the icon's mutex; used by stop()

  // Below: only touched on the loop thread.
  Icon* icon = nullptr;
  HICON handle = nullptr;
  UINT taskbar_created = 0;
  bool shown = false;
  bool version4 = false;        // the Shell speaks the newer callback form
  bool menu_open = false;       // inside TrackPopupMenu
  bool end_after_menu = false;  // stop() came while the menu was open
  std::exception_ptr failure;   // from a menu action, rethrown by run()

  NOTIFYICONDATAW notify_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = kIconId;
    return data;
  }

  // The title, and under it the tooltip's description, cut to what fits.
  void set_tip(NOTIFYICONDATAW& data) const {
    std::wstring tip = wide_from_utf8(icon->title());
    if (const std::string more = icon->tooltip(); !more.empty())
      tip += L"\n" + wide_from_utf8(more);
    tip = tip.substr(0, std::size(data.szTip) - 1);
    std::wmemcpy(data.szTip, tip.c_str(), tip.size() + 1);
  }

  // Adds the icon to the notification area; false while there is no taskbar.
  bool show() {
    NOTIFYICONDATAW data = notify_data();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kTrayMessage;
    data.hIcon = handle;
    set_tip(data);
    shown = ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    // "TaskbarCreated" also comes when the notification area kept its icons;
    // adding a known icon fails, and taking that for "not shown" would leave
    // it behind when the loop ends.
    if (!shown) shown = ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
    if (shown) {
      data.uVersion = NOTIFYICON_VERSION_4;
      version4 = ::Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
    }
    return shown;
  }

  // A new image and tip from set_look().
  void redraw() {
    if (!icon->take_look_change()) return;
    if (HICON next = make_icon(icon->image()); next != nullptr) {
      if (handle != nullptr) ::DestroyIcon(handle);
      handle = next;
    }
    if (!shown) return;
    NOTIFYICONDATAW data = notify_data();
    data.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.hIcon = handle;
    set_tip(data);
    ::Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  void hide() {
    if (!shown) return;
    shown = false;
    NOTIFYICONDATAW data = notify_data();
    ::Shell_NotifyIconW(NIM_DELETE, &data);
  }

  // Any click opens the menu. In the newer form a left click sends the
  // plain mouse messages and then NIN_SELECT, a right click WM_CONTEXTMENU
  // after its own: only those two (and the keyboard's) count, or one click
  // would open the menu twice.
  bool opens_menu(UINT event) const {
    if (version4) return event == WM_CONTEXTMENU || event == NIN_SELECT || event == NIN_KEYSELECT;
    return event == WM_LBUTTONUP || event == WM_RBUTTONUP;
  }

  void show_menu() {
    HMENU menu = ::CreatePopupMenu();
    if (menu == nullptr) return;
    const auto& items = icon->menu();
    for (std::size_t i = 0; i < items.size(); ++i) {
      ::AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(i + 1),
                    wide_from_utf8(items[i].text).c_str());
    }
    POINT at{};
    ::GetCursorPos(&at);
    // Without the foreground the menu would not close on a click elsewhere.
    ::SetForegroundWindow(window);
    menu_open = true;
    const auto picked = static_cast<UINT>(::TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr));
    menu_open = false;
    ::PostMessageW(window, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    // The quit message is posted out here: the menu's own loop would take it.
    if (end_after_menu) {
      end();
      return;
    }
    if (picked == 0) return;
    try {
      icon->activate(picked - 1);
    } catch (...) {
      // No exception may cross the window procedure; run() rethrows it.
      failure = std::current_exception();
      end();
    }
  }

  void end() {
    hide();
    ::PostQuitMessage(0);
  }

  // A stop that the system asks for: the handler's matter; without one (or
  // when it fails, which run() then rethrows) the loop ends, as the window
  // would otherwise be gone. True when the handler took it.
  bool ask_to_stop(const char* what) {
    try {
      if (icon->system_stop(what)) return true;
    } catch (...) {
      failure = std::current_exception();
    }
    end();
    return false;
  }

  // The steps of run(), in order. open() is false when stop() came while the
  // window was being made; close() undoes whatever of it was done.
  bool open();
  void pump();
  void close();

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Platform*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
    if (message == kTrayMessage) {
      // A click while the menu is open would only start a second one.
      if (!self->menu_open && self->opens_menu(LOWORD(lparam))) self->show_menu();
      return 0;
    }
    if (message == kLookMessage) {
      self->redraw();
      return 0;
    }
    if (message == kStopMessage) {
      if (self->menu_open) {
        // Dispatched by the menu's loop: close the menu, end once it is.
        self->end_after_menu = true;
        ::EndMenu();
      } else {
        self->end();
      }
      return 0;
    }
    // `taskkill` without /F: the program is asked to end, not its window.
    if (message == WM_CLOSE) {
      self->ask_to_stop("WM_CLOSE");
      return 0;
    }
    if (message == WM_QUERYENDSESSION) return TRUE;
    if (message == WM_ENDSESSION) {
      if (wparam != FALSE) {
        // The system ends the program as soon as this returns: the stop
        // goes on elsewhere and ends the program itself, as far as the
        // system grants it time.
        if (self->ask_to_stop("WM_ENDSESSION")) ::Sleep(INFINITE);
      }
      return 0;
    }
    if (self->taskbar_created != 0 && message == self->taskbar_created) {
      if (!self->icon->stopped()) self->show();
      return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
};

Icon::~Icon() = default;

void Icon::run() {
  auto platform = std::make_shared<Platform>();
  {
    std::lock_guard lock(mutex_);
    if (run_called_) throw TrayError("tray icon '" + name_ + "': run() called twice");
    run_called_ = true;
    if (stop_requested_) return;
    platform->icon = this;
    platform_ = platform;
    loop_thread_ = std::this_thread::get_id();
  }
  struct Cleanup {
    Platform& platform;
    ~Cleanup() { platform.close(); }
  } cleanup{*platform};

  if (!platform->open()) return;
  // No taskbar yet is not a failure: "TaskbarCreated" brings the icon later.
  platform->show();
  // A look set while the window was being made.
  platform->redraw();
  platform->pump();
  if (platform->failure) std::rethrow_exception(platform->failure);
}

bool Icon::Platform::open() {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &Platform::window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kWindowClass;
  if (::RegisterClassExW(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    throw TrayError("tray icon '" + icon->name() + "': " + last_error("RegisterClassExW"));
  }
  icon->take_look_change();
  handle = make_icon(icon->image());
  if (handle == nullptr)
    throw TrayError("tray icon '" + icon->name() + "': " + last_error("CreateIconIndirect"));
  taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  HWND made = ::CreateWindowExW(0, kWindowClass, wide_from_utf8(icon->name()).c_str(),
                                WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, this);
  if (made == nullptr)
    throw TrayError("tray icon '" + icon->name() + "': " + last_error("CreateWindowExW"));
  std::lock_guard lock(icon->mutex_);
  window = made;
  return !icon->stop_requested_;
}

void Icon::Platform::pump() {
  MSG message;
  while (true) {
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) break;
    if (got == -1)
      throw TrayError("tray icon '" + icon->name() + "': " + last_error("GetMessageW"));
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

void Icon::Platform::close() {
  hide();
  HWND closing = nullptr;
  {
    std::lock_guard lock(icon->mutex_);
    closing = window;
    window = nullptr;
    icon->platform_.reset();
    icon->loop_thread_ = {};
  }
  if (closing != nullptr) ::DestroyWindow(closing);
  if (handle != nullptr) ::DestroyIcon(handle);
}

void Icon::redraw() {
  if (platform_ && platform_->window != nullptr)
    ::PostMessageW(platform_->window, kLookMessage, 0, 0);
}

void Icon::stop() {
  std::unique_lock lock(mutex_);
  if (stop_requested_) return;
  stop_requested_ = true;
  if (!platform_ || platform_->window == nullptr) return;
  if (loop_thread_ == std::this_thread::get_id()) {
    // From within a menu action: the icon goes now, the loop ends once the
    // action has returned.
    auto platform = platform_;
    lock.unlock();
    platform->end();
    return;
  }
  ::PostMessageW(platform_->window, kStopMessage, 0, 0);
}

}  // namespace vandrel::tray
