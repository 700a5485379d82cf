// The real window on a headless X server (run under xvfb-run): the
// program's own build for the window's life, and the fixture build (the
// same window host over a test page) for what the page can do through the
// bridge.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helmwise/build_config.h"
#include "os/posix/native.h"
#include "os/process.h"
#include "os/single_instance.h"
#include "shell/app_entry.h"
#include "support/fake_gateway.h"
#include "support/fake_platform.h"
#include "support/fake_theme_service.h"
#include "support/recording_proxy.h"
#include "support/temp_home.h"

// Last: Xlib's macros (None, Status, Bool) would spoil the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "last-run-version" as the running build writes it.
const std::string kVersionLine = std::string(helmwise::build::kVersion) + "\n";

// ---- The X server ----------------------------------------------------------

struct TopLevel {
  ::Window id;
  std::string title;
  int width;
  int height;
};

// The toolkit makes and drops windows of its own while the program starts,
// so a window listed a moment ago can be gone when it is read. Xlib's
// default handler ends the process on that error; the readers below already
// take a failed read as "not there". Any other error still ends the run.
int ignore_vanished_windows(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) return 0;
  char text[256] = {};
  XGetErrorText(display, error->error_code, text, sizeof text);
  std::fprintf(stderr, "X error %s (request %d)\n", text, error->request_code);
  std::abort();
}

class X {
 public:
  X() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignore_vanished_windows); }
  ~X() {
    if (display_) XCloseDisplay(display_);
  }
  Display* display() { return display_; }

  // The shown top-level windows (no window manager: children of the root).
  std::vector<TopLevel> windows() {
    std::vector<TopLevel> out;
    ::Window root, parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(display_, children[i], &attrs)) continue;
      if (attrs.map_state != IsViewable) continue;
      out.push_back({children[i], title(children[i]), attrs.width, attrs.height});
    }
    if (children) XFree(children);
    return out;
  }

  std::vector<TopLevel> windows_titled(const std::string& title) {
    std::vector<TopLevel> out;
    for (auto& w : windows()) {
      if (w.title == title) out.push_back(w);
    }
    return out;
  }

  // The window's WM_CLASS: instance and class name, which docks match.
  std::pair<std::string, std::string> wm_class(::Window window) {
    XClassHint hint{};
    if (!XGetClassHint(display_, window, &hint)) return {};
    std::pair<std::string, std::string> out{hint.res_name ? hint.res_name : "",
                                            hint.res_class ? hint.res_class : ""};
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
  }

  // The smallest size the window asks a window manager to keep, or 0 x 0.
  std::pair<int, int> min_size(::Window window) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display_, window, &hints, &supplied) || !(hints.flags & PMinSize)) {
      return {0, 0};
    }
    return {hints.min_width, hints.min_height};
  }

  // Offers a file drag over the middle of `window` (the drag-and-drop
  // protocol, as a file manager would): whether the window would take the
  // drop, or nullopt when it gave no answer.
  std::optional<bool> accepts_file_drop(const TopLevel& window) {
    ::Window source =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, XInternAtom(display_, "XdndSelection", False), source,
                       CurrentTime);
    auto message = [&](const char* type, long l1, long l2, long l3, long l4) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window.id;
      event.xclient.format = 32;
      event.xclient.message_type = XInternAtom(display_, type, False);
      event.xclient.data.l[0] = static_cast<long>(source);
      event.xclient.data.l[1] = l1;
      event.xclient.data.l[2] = l2;
      event.xclient.data.l[3] = l3;
      event.xclient.data.l[4] = l4;
      XSendEvent(display_, window.id, False, NoEventMask, &event);
      XFlush(display_);
    };
    int rx = 0, ry = 0;
    ::Window child;
    XTranslateCoordinates(display_, window.id, DefaultRootWindow(display_), window.width / 2,
                          window.height / 2, &rx, &ry, &child);
    message("XdndEnter", 5L << 24, static_cast<long>(XInternAtom(display_, "text/uri-list", False)),
            0, 0);
    message("XdndPosition", 0, (rx << 16) | ry, CurrentTime,
            static_cast<long>(XInternAtom(display_, "XdndActionCopy", False)));
    std::optional<bool> accepted;
    Atom status = XInternAtom(display_, "XdndStatus", False);
    auto deadline = Clock::now() + 3s;
    while (!accepted && Clock::now() < deadline) {
      XEvent reply;
      if (XCheckTypedWindowEvent(display_, source, ClientMessage, &reply) &&
          reply.xclient.message_type == status) {
        accepted = (reply.xclient.data.l[1] & 1) != 0;
      }
      std::this_thread::sleep_for(20ms);
    }
    message("XdndLeave", 0, 0, 0, 0);
    XDestroyWindow(display_, source);
    XFlush(display_);
    return accepted;
  }

  // Resizes `window` as a window manager would; true once it has that size.
  bool resize(::Window window, int width, int height) {
    XResizeWindow(display_, window, width, height);
    XSync(display_, False);
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      XWindowAttributes attrs;
      if (XGetWindowAttributes(display_, window, &attrs) && attrs.width == width &&
          attrs.height == height) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The window `window` is transient for (the one it belongs to), or 0.
  ::Window transient_for(::Window window) {
    ::Window owner = 0;
    if (!XGetTransientForHint(display_, window, &owner)) return 0;
    return owner;
  }

  // Whether the window's _NET_WM_STATE holds the state atom `name`.
  bool has_state(::Window window, const char* name) {
    Atom wanted = XInternAtom(display_, name, False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_STATE", False), 0, 64,
                           False, XA_ATOM, &type, &format, &items, &after, &data) == Success &&
        data) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < items; ++i) found = found || atoms[i] == wanted;
      XFree(data);
    }
    return found;
  }

  void close(::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  void click(::Window window, int x, int y) {
    ::Window child;
    int rx = 0, ry = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(display_, -1, rx, ry, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
  }

  void key(KeySym sym) {
    KeyCode code = XKeysymToKeycode(display_, sym);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XFlush(display_);
  }

  void unfocus() {
    XSetInputFocus(display_, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
  }

  // True when the keyboard focus is in `window` or one of its children.
  bool focused(::Window window) {
    ::Window focus;
    int revert;
    XGetInputFocus(display_, &focus, &revert);
    while (focus != None && focus != PointerRoot) {
      if (focus == window) return true;
      ::Window root, parent, *children = nullptr;
      unsigned count;
      if (!XQueryTree(display_, focus, &root, &parent, &children, &count)) return false;
      if (children) XFree(children);
      if (parent == root) return false;
      focus = parent;
    }
    return false;
  }

  // True once the window shows more than one colour: the page has painted.
  bool painted(::Window window) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display_, window, &attrs)) return false;
    XImage* image =
        XGetImage(display_, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!image) return false;
    bool varied = false;
    unsigned long first = XGetPixel(image, 0, 0);
    for (int y = 0; y < attrs.height && !varied; y += 4) {
      for (int x = 0; x < attrs.width && !varied; x += 4) varied = XGetPixel(image, x, y) != first;
    }
    XDestroyImage(image);
    return varied;
  }

  // The text on the clipboard, as a pasting program would get it.
  std::optional<std::string> clipboard() {
    ::Window me = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    Atom property = XInternAtom(display_, "HELMWISE_TEST_PASTE", False);
    XConvertSelection(display_, clipboard, utf8, property, me, CurrentTime);
    XFlush(display_);
    std::optional<std::string> out;
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      XEvent event;
      if (XCheckTypedWindowEvent(display_, me, SelectionNotify, &event)) {
        if (event.xselection.property != None) {
          Atom type;
          int format;
          unsigned long items, after;
          unsigned char* data = nullptr;
          if (XGetWindowProperty(display_, me, property, 0, 65536, True, AnyPropertyType, &type,
                                 &format, &items, &after, &data) == Success &&
              data) {
            out = std::string(reinterpret_cast<char*>(data), items);
            XFree(data);
          }
        }
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    XDestroyWindow(display_, me);
    return out;
  }

  // The whole screen, or only `window`.
  bool screenshot(const fs::path& path, ::Window window = 0) {
    ::Window drawable = window ? window : DefaultRootWindow(display_);
    XWindowAttributes attrs;
    XGetWindowAttributes(display_, drawable, &attrs);
    XImage* image =
        XGetImage(display_, drawable, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!image) return false;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attrs.width, attrs.height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < attrs.height; ++y) {
      for (int x = 0; x < attrs.width; ++x) {
        unsigned long p = XGetPixel(image, x, y);
        guchar* out = pixels + y * stride + x * 3;
        out[0] = static_cast<guchar>((p & image->red_mask) >> 16);
        out[1] = static_cast<guchar>((p & image->green_mask) >> 8);
        out[2] = static_cast<guchar>(p & image->blue_mask);
      }
    }
    XDestroyImage(image);
    fs::create_directories(path.parent_path());
    gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved;
  }

 private:
  std::string title(::Window window) {
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    Atom net_name = XInternAtom(display_, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display_, window, net_name, 0, 1024, False, utf8, &type, &format, &items,
                           &after, &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
      return out;
    }
    char* name = nullptr;
    if (XFetchName(display_, window, &name) && name) {
      out = name;
      XFree(name);
    }
    return out;
  }

  Display* display_;
};

// ---- Processes, as /proc shows them -------------------------------------------

struct ProcStat {
  pid_t pid;
  char state;  // 'Z': ended, not yet reaped
  pid_t ppid;
  pid_t pgrp;
};

// Every process's /proc/<pid>/stat that could be read (one may end while
// the list is read).
std::vector<ProcStat> processes() {
  std::vector<ProcStat> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string id = entry.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    FILE* f = std::fopen((entry.path() / "stat").c_str(), "r");
    if (!f) continue;
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // The name in parentheses may hold anything: the fields go on after
    // its last ')'.
    const char* rest = read ? std::strrchr(line, ')') : nullptr;
    ProcStat stat{std::stoi(id), 0, 0, 0};
    if (rest && std::sscanf(rest, ") %c %d %d", &stat.state, &stat.ppid, &stat.pgrp) == 3) {
      out.push_back(stat);
    }
  }
  return out;
}

// Whether a process of group `pgrp` still runs.
bool group_runs(pid_t pgrp) {
  const auto all = processes();
  return std::any_of(all.begin(), all.end(),
                     [&](const ProcStat& p) { return p.pgrp == pgrp && p.state != 'Z'; });
}

// ---- One run of the program ----------------------------------------------------

class AppRun {
 public:
  explicit AppRun(const fs::path& exe, std::vector<std::string> args = {})
      : started_(Clock::now()) {
    auto child = helmwise::os::spawn_piped({exe.string(), std::move(args)});
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(*child);
    stderr_ = child_.take_stderr();
    reader_ = std::thread([this] { read(); });
  }
  ~AppRun() {
    // Only what is left once the helpers had their time is killed.
    if (ended_ != Clock::time_point{}) wait_helpers();
    child_.kill_group();
    if (reader_.joinable()) reader_.join();
  }

  // Waits for a line of standard error that starts with `prefix`, at or
  // after line `from`; its index.
  std::optional<std::size_t> wait_for(const std::string& prefix,
                                      std::chrono::milliseconds timeout = 60s,
                                      std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return find_locked(prefix, from) || eof_; });
    return find_locked(prefix, from);
  }
  bool has(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    return find_locked(prefix, 0).has_value();
  }
  // The lines starting with `prefix` from line `from` on, the prefix removed.
  std::vector<std::string> lines(const std::string& prefix, std::size_t from = 0) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].rfind(prefix, 0) == 0) out.push_back(lines_[i].substr(prefix.size()));
    }
    return out;
  }
  std::string all() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : lines_) out += line + "\n";
    return out;
  }

  // The exit code, once the process ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto status = child_.try_wait();
      if (status.ok() && status.value()) {
        ended_ = Clock::now();
        return status.value()->signaled ? -status.value()->code_or_signal
                                        : status.value()->code_or_signal;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // Once the program has ended, WebKit's network process still writes the
  // page's storage out before it ends too: waits until nothing of the
  // program's group runs.
  void wait_helpers(std::chrono::milliseconds timeout = 30s) {
    const auto until = Clock::now() + timeout;
    while (group_runs(pid()) && Clock::now() < until) std::this_thread::sleep_for(20ms);
  }
  Clock::duration lifetime() const { return ended_ - started_; }
  pid_t pid() const { return helmwise::os::NativeAccess::pid(child_); }

 private:
  std::optional<std::size_t> find_locked(const std::string& prefix, std::size_t from) {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].rfind(prefix, 0) == 0) return i;
    }
    return std::nullopt;
  }
  void read() {
    std::string pending;
    char buf[4096];
    while (true) {
      ssize_t n = ::read(helmwise::os::NativeAccess::fd(stderr_), buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    eof_ = true;
    changed_.notify_all();
  }

  Clock::time_point started_;
  Clock::time_point ended_;
  helmwise::os::Child child_;
  helmwise::os::PipeReader stderr_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// Every start of the application takes the single-instance guard of this
// user and display: a Helmwise already running there would answer in its place.
bool name_is_free() {
  auto claim = helmwise::claim_preflight_guard();
  return claim.role != helmwise::os::InstanceRole::secondary;
}

// The value of `name` in the environment of the web process that `parent`
// started (at any depth), or "(unset)"; "(no web process)" when none runs.
std::string web_process_variable(pid_t parent, const std::string& name) {
  std::vector<pid_t> family{parent};
  const auto all = processes();
  // Children appear after their parents in pid order only mostly: go round
  // until no new descendant turns up.
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcStat& p : all) {
      if (std::find(family.begin(), family.end(), p.ppid) == family.end() ||
          std::find(family.begin(), family.end(), p.pid) != family.end())
        continue;
      family.push_back(p.pid);
      grew = true;
    }
  }
  // A descendant may end while it is read.
  auto read = [](const fs::path& file) {
    try {
      return helmwise::test::read_text(file);
    } catch (const std::exception&) {
      return std::string();
    }
  };
  for (pid_t pid : family) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    if (read(proc / "comm").rfind("WebKitWebProces", 0) != 0) continue;
    std::string environ = read(proc / "environ");
    const std::string key = name + "=";
    for (std::size_t at = 0; at < environ.size();) {
      std::size_t end = environ.find('\0', at);
      if (end == std::string::npos) end = environ.size();
      if (environ.compare(at, key.size(), key) == 0)
        return environ.substr(at + key.size(), end - at - key.size());
      at = end + 1;
    }
    return "(unset)";
  }
  return "(no web process)";
}

constexpr const char* kTrace = "helmwise-trace: ";
constexpr const char* kReport = "fixture-report: ";

// The value of the page's "<key>=<value>" report line, or "(no report)".
std::string report_value(AppRun& run, const std::string& key) {
  for (const auto& line : run.lines(kReport)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "(no report)";
}

class Gui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x.display()) GTEST_SKIP() << "no X display; run under xvfb-run";
    if (!name_is_free()) GTEST_SKIP() << "Helmwise is running for this user";
    home.set_env("HELMWISE_DESKTOP_TRACE", "1");
  }

  fs::path version_file() {
    return home.local_app_data() / "Helmwise" / "runtime" / "last-run-version";
  }

  // Waits until exactly one window titled "Helmwise" is shown.
  std::optional<TopLevel> main_window(std::chrono::milliseconds timeout = 30s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto shown = x.windows_titled("Helmwise");
      if (shown.size() == 1) return shown[0];
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  helmwise::test::TempHome home;
  X x;
};

// A window can go between being listed and being read: the reading must
// say "not there" and go on, not end the test process.
TEST(XReader, AWindowGoneBeforeItIsReadIsNotThere) {
  X x;
  if (!x.display()) GTEST_SKIP() << "no X display; run under xvfb-run";
  ::Window gone =
      XCreateSimpleWindow(x.display(), DefaultRootWindow(x.display()), 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(x.display(), gone);
  XDestroyWindow(x.display(), gone);
  XSync(x.display(), False);
  EXPECT_FALSE(x.painted(gone));
  EXPECT_FALSE(x.focused(gone));
  EXPECT_EQ(x.transient_for(gone), 0u);
}

TEST_F(Gui, OneWindowOneInstanceAndAVersionRefreshOnlyWhenNeeded) {
  fs::path exe = HELMWISE_APP;
  {
    AppRun first(exe);
    ASSERT_TRUE(first.wait_for(std::string(kTrace) + "answered")) << first.all();
    auto window = main_window();
    ASSERT_TRUE(window) << "windows titled Helmwise: " << x.windows_titled("Helmwise").size();
    EXPECT_EQ(window->width, 940);
    EXPECT_EQ(window->height, 720);
    EXPECT_EQ(x.min_size(window->id), std::make_pair(820, 640));
    // Named as its desktop entry is (and that entry's StartupWMClass).
    EXPECT_EQ(x.wm_class(window->id), std::make_pair(std::string("cn.orvanta.helmwise"),
                                                     std::string("cn.orvanta.helmwise")));
    EXPECT_EQ(x.accepts_file_drop(*window), false) << "files may be dropped onto the page";
    // With no GPU to open (as under this X server with no render node) the
    // web process was started painting on the CPU.
    if (!fs::exists("/dev/dri") && !fs::exists("/dev/nvidiactl") &&
        !std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) {
      EXPECT_EQ(web_process_variable(first.pid(), "WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "1");
    }

    // First start: a fresh web view has stored nothing, so nothing is
    // cleared and the page loads at once; the version is kept.
    EXPECT_TRUE(first.has(std::string(kTrace) + "website data empty")) << first.all();
    EXPECT_FALSE(first.has(std::string(kTrace) + "website data cleared"));
    EXPECT_EQ(helmwise::test::read_text(version_file()), kVersionLine);
    auto deadline = Clock::now() + 30s;
    while (!x.painted(window->id) && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(x.painted(window->id)) << "the page never painted";
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(x.screenshot(fs::path(HELMWISE_GUI_ARTEFACTS) / "first-start.png"));

    // The token helper runs beside the window and leaves it alone.
    auto helper =
        helmwise::os::run_captured({exe.string(), {"--helmwise-token-helper"}}, 30s, 4096);
    ASSERT_TRUE(helper.status);
    EXPECT_EQ(helper.status->code_or_signal, 2);
    EXPECT_EQ(helper.err, "Missing Helmwise state path\n");

    // A second start hands over and leaves; the first comes forward.
    x.unfocus();
    ASSERT_FALSE(x.focused(window->id));
    AppRun second(exe, {"--ignored-argument"});
    auto code = second.wait_exit(10s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_LT(second.lifetime(), 6s);
    EXPECT_FALSE(second.has(kTrace)) << "the second start built a window: " << second.all();
    ASSERT_TRUE(first.wait_for(std::string(kTrace) + "window focused", 10s)) << first.all();
    deadline = Clock::now() + 5s;
    while (!x.focused(window->id) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(x.focused(window->id));
    EXPECT_EQ(x.windows_titled("Helmwise").size(), 1u);

    // Closing the window ends the process with 0.
    x.close(window->id);
    auto closed = first.wait_exit(15s);
    ASSERT_TRUE(closed) << first.all();
    EXPECT_EQ(*closed, 0);
  }
  {
    // The same version again: nothing is cleared.
    AppRun again(exe);
    ASSERT_TRUE(again.wait_for(std::string(kTrace) + "answered")) << again.all();
    EXPECT_TRUE(again.has(std::string(kTrace) + "last-run-version current"));
    EXPECT_FALSE(again.has(std::string(kTrace) + "website data cleared"));
    auto window = main_window();
    ASSERT_TRUE(window);
    x.close(window->id);
    auto closed = again.wait_exit(15s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, 0);
  }
}

// The page's reports up to its "ready".
std::vector<std::string> reports_until_ready(AppRun& run) {
  EXPECT_TRUE(run.wait_for(std::string(kReport) + "ready", 60s)) << run.all();
  return run.lines(kReport);
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST_F(Gui, ThePageReachesTheNativeSideOnlyThroughTheBridge) {
  // The page runs once: no version refresh reloads it.
  helmwise::test::write_text(version_file(), kVersionLine);
  fs::path downloads = home.root() / "downloads";
  helmwise::test::write_text(downloads / "setup-log.txt", "old\n");
  AppRun run(fs::path(HELMWISE_FIXTURE_APP));
  auto reports = reports_until_ready(run);
  EXPECT_TRUE(contains(reports, "inline=blocked"));
  EXPECT_TRUE(contains(reports, "contract=object"));
  EXPECT_TRUE(contains(reports, "notfound=command no_such_command not found"));
  EXPECT_TRUE(contains(reports, "badargs=text"));
  EXPECT_TRUE(contains(reports, "events=ok"));
  EXPECT_TRUE(contains(reports, "missing=error"));
  EXPECT_TRUE(contains(reports, "navigation=helmwise://app/index.html"));
  EXPECT_TRUE(run.has(std::string(kTrace) + "navigation refused"));
  EXPECT_EQ(x.windows_titled("Helmwise").size(), 1u);

  // Downloads land in the Downloads folder and never replace a file.
  auto deadline = Clock::now() + 15s;
  while (run.lines(std::string(kTrace) + "download saved ").size() < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(helmwise::test::read_text(downloads / "setup-log.txt"), "old\n");
  std::vector<std::string> saved;
  for (const char* name : {"setup-log (1).txt", "setup-log (2).txt"}) {
    ASSERT_TRUE(fs::exists(downloads / name)) << name << "\n" << run.all();
    saved.push_back(helmwise::test::read_text(downloads / name));
  }
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<std::string>{"第一份\n", "第二份\n"}));

  // A click on the page may write the clipboard; confirm() asks the user.
  auto window = main_window();
  ASSERT_TRUE(window);
  x.click(window->id, window->width / 2, window->height / 2);
  ASSERT_TRUE(run.wait_for(std::string(kReport) + "clipboard=", 15s)) << run.all();
  EXPECT_EQ(run.lines(std::string(kReport) + "clipboard="), std::vector<std::string>{"written"});
  EXPECT_EQ(x.clipboard(), "剪贴板 Helmwise");

  // confirm() is the program's own box: titled with the product's name,
  // modal to the window, with the page's own "取消" and "确认".
  const auto box = [&]() -> std::optional<TopLevel> {
    auto until = Clock::now() + 15s;
    while (Clock::now() < until) {
      for (const auto& shown : x.windows_titled("Helmwise")) {
        if (shown.id != window->id) return shown;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  };
  auto dialog = box();
  ASSERT_TRUE(dialog) << "no confirm box titled Helmwise\n" << run.all();
  EXPECT_EQ(x.transient_for(dialog->id), window->id);
  EXPECT_TRUE(x.has_state(dialog->id, "_NET_WM_STATE_MODAL"));
  const std::string shown = std::string(kTrace) + "script dialog shown: ";
  ASSERT_TRUE(run.wait_for(shown, 15s)) << run.all();
  EXPECT_EQ(run.lines(shown),
            std::vector<std::string>{"title=Helmwise modal=yes buttons=取消,确认"});
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(x.screenshot(fs::path(HELMWISE_GUI_ARTEFACTS) / "confirm-box.png"));
  // Return takes the accept button, Escape the cancel one.
  x.key(XK_Return);
  ASSERT_TRUE(run.wait_for(std::string(kReport) + "confirm=", 15s)) << run.all();
  EXPECT_EQ(run.lines(std::string(kReport) + "confirm="), std::vector<std::string>{"true"});
  ASSERT_TRUE(box()) << run.all();
  x.key(XK_Escape);
  ASSERT_TRUE(run.wait_for(std::string(kReport) + "confirm-again=", 15s)) << run.all();
  EXPECT_EQ(run.lines(std::string(kReport) + "confirm-again="), std::vector<std::string>{"false"});
  // The page may hear the answer a moment before the X server has taken the
  // box down.
  auto until = Clock::now() + 5s;
  while (x.windows_titled("Helmwise").size() > 1 && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(x.windows_titled("Helmwise").size(), 1u) << "a box outlived its answer";

  // A command is still at work (a minute long): closing does not wait.
  x.close(window->id);
  auto code = run.wait_exit(5s);
  ASSERT_TRUE(code) << "closing waited for running work";
  EXPECT_EQ(*code, 0);
}

TEST_F(Gui, CommandsCanRestartAndEndTheApplication) {
  helmwise::test::write_text(version_file(), kVersionLine);
  AppRun run(fs::path(HELMWISE_FIXTURE_APP));
  auto ready = run.wait_for(std::string(kReport) + "ready");
  ASSERT_TRUE(ready) << run.all();
  auto window = main_window();
  ASSERT_TRUE(window);

  // A restart starts the program afresh in the same process, which holds
  // the single-instance name again and opens one window.
  x.key(XK_r);
  auto again = run.wait_for(std::string(kReport) + "ready", 60s, *ready + 1);
  ASSERT_TRUE(again) << run.all();
  EXPECT_FALSE(run.wait_exit(0ms));
  window = main_window();
  ASSERT_TRUE(window);
  AppRun second(fs::path(HELMWISE_FIXTURE_APP));
  auto second_code = second.wait_exit(10s);
  ASSERT_TRUE(second_code);
  EXPECT_EQ(*second_code, 0);
  ASSERT_TRUE(run.wait_for(std::string(kTrace) + "window focused", 10s)) << run.all();

  // A command may end the application with a code of its own.
  x.key(XK_x);
  auto code = run.wait_exit(10s);
  ASSERT_TRUE(code) << run.all();
  EXPECT_EQ(*code, 3);
}

TEST_F(Gui, StorageSurvivesARestartButNotAVersionChange) {
  fs::path exe = HELMWISE_FIXTURE_APP;
  // What one start's page saw: each load reports its own id before it
  // reads the storage, so two loads can never pass for one.
  struct Start {
    std::vector<std::string> loads;
    std::vector<std::string> storage;
    bool cleared_before_load = false;
  };
  auto run_once = [&](Start& start) {
    AppRun run(exe);
    for (const auto& line : reports_until_ready(run)) {
      if (line.rfind("load=", 0) == 0) start.loads.push_back(line.substr(5));
      if (line.rfind("storage=", 0) == 0) start.storage.push_back(line.substr(8));
    }
    auto started = run.wait_for(std::string(kTrace) + "page load started");
    auto cleared = run.wait_for(std::string(kTrace) + "website data cleared", 0ms);
    start.cleared_before_load = started && cleared && *cleared < *started;
    auto window = main_window();
    ASSERT_TRUE(window);
    x.close(window->id);
    auto code = run.wait_exit(15s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(run.lines(std::string(kTrace) + "page load started").size(), 1u) << run.all();
    EXPECT_EQ(run.lines(std::string(kTrace) + "page loaded ").size(), 1u) << run.all();
  };
  struct Case {
    const char* label;
    const char* stored;   // written before the start; nullptr: as the last start left it
    bool forget_version;  // the version file removed before the start
    bool cleared;
    const char* storage;
  };
  const Case cases[] = {
      // A fresh web view holds nothing to clear.
      {"first start", nullptr, false, false, "empty"},
      {"same version", nullptr, false, false, "kept"},
      {"after an update", "0.9.15\n", false, true, "empty"},
      {"same version", nullptr, false, false, "kept"},
      {"version file gone, data kept", nullptr, true, true, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.stored) helmwise::test::write_text(version_file(), c.stored);
    if (c.forget_version) fs::remove(version_file());
    Start start;
    run_once(start);
    EXPECT_EQ(start.cleared_before_load, c.cleared);
    EXPECT_EQ(start.loads.size(), 1u);
    EXPECT_EQ(start.storage, std::vector<std::string>{c.storage});
    EXPECT_EQ(helmwise::test::read_text(version_file()), kVersionLine);
  }
}

// ---- What the web view keeps, and where it may connect ----------------------

unsigned mode_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// The entries under `root` that another user could read, change or add to:
// those with group or other bits, below folders that all let others pass.
std::vector<std::string> open_to_others(const fs::path& root) {
  std::vector<std::string> out;
  std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      const unsigned mode = mode_at(entry.path());
      if (mode & 077) out.push_back(fs::relative(entry.path(), root).string() + " " + octal(mode));
      if (entry.is_directory() && !entry.is_symlink() && (mode & 011)) walk(entry.path());
    }
  };
  if (mode_at(root) & 011) walk(root);
  return out;
}

// The files under `root` (links to folders not followed).
std::size_t files_below(const fs::path& root) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    count += it->is_regular_file() ? 1 : 0;
  }
  return count;
}

// The umask the program starts with, for one scope.
class StartUmask {
 public:
  explicit StartUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~StartUmask() { ::umask(saved_); }
  StartUmask(const StartUmask&) = delete;
  StartUmask& operator=(const StartUmask&) = delete;

 private:
  mode_t saved_;
};

TEST_F(Gui, TheWebViewsDataIsTheUsersAloneWhateverTheUmask) {
  // The local data folder is ~/.local/share; the folders of an older build
  // (left to the umask) and a file where the data folder belongs are what
  // a home may already hold.
  const std::string ours = "home/.local/share/cn.orvanta.helmwise";
  const std::string state = "home/.local/share/Helmwise/runtime";
  struct Case {
    const char* label;
    mode_t umask;
    std::function<void(const fs::path& root)> before;
    std::vector<std::pair<std::string, unsigned>> modes;  // under the temporary root
    bool in_memory;
  };
  const auto made_dir = [](const fs::path& dir, unsigned mode) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), mode);
  };
  const std::vector<Case> cases = {
      {"a fresh home under umask 000",
       000,
       [&](const fs::path& root) { made_dir(root / "home", 0751); },
       {{"home", 0751},
        {"home/.local", 0700},
        {"home/.local/share", 0700},
        {ours, 0700},
        {ours + "/webview", 0700},
        {ours + "/webview-cache", 0700},
        {"home/.local/share/Helmwise", 0700},
        {state, 0700},
        {state + "/last-run-version", 0600},
        {"downloads", 0700}},
       false},
      {"an older build's folders under umask 022",
       022,
       [&](const fs::path& root) {
         made_dir(root / "home/.local/share", 0755);
         ::chmod((root / "home/.local").c_str(), 0755);
         made_dir(root / ours / "webview/localstorage", 0755);
         ::chmod((root / ours).c_str(), 0755);
         ::chmod((root / ours / "webview").c_str(), 0755);
         helmwise::test::write_text(root / ours / "webview/localstorage/old.localstorage", "x");
         ::chmod((root / ours / "webview/localstorage/old.localstorage").c_str(), 0644);
         helmwise::test::write_text(root / state / "last-run-version", "0.9.15\n");
         ::chmod((root / state / "last-run-version").c_str(), 0644);
         made_dir(root / "downloads", 0755);
       },
       {{"home/.local", 0755},
        {"home/.local/share", 0755},
        {ours, 0755},
        {ours + "/webview", 0700},
        {ours + "/webview-cache", 0700},
        {state + "/last-run-version", 0600},
        {"downloads", 0755}},
       false},
      {"a file where the data folder belongs",
       022,
       [&](const fs::path& root) {
         made_dir(root / ours, 0755);
         helmwise::test::write_text(root / ours / "webview", "not a folder");
         ::chmod((root / ours / "webview").c_str(), 0644);
       },
       {{ours + "/webview", 0644}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    helmwise::test::TempHome fresh;
    fresh.set_env("LOCALAPPDATA", std::nullopt);
    fresh.set_env("XDG_DATA_HOME", std::nullopt);
    const fs::path root = fresh.root();
    c.before(root);
    std::optional<AppRun> run;
    {
      StartUmask mask(c.umask);
      run.emplace(fs::path(HELMWISE_FIXTURE_APP));
    }
    auto reports = reports_until_ready(*run);
    EXPECT_TRUE(contains(reports, "storage=empty")) << run->all();
    // The page's two downloads made the Downloads folder where it was missing.
    auto deadline = Clock::now() + 15s;
    while (run->lines(std::string(kTrace) + "download saved ").size() < 2 &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    auto window = main_window();
    ASSERT_TRUE(window);
    x.close(window->id);
    auto code = run->wait_exit(15s);
    ASSERT_TRUE(code) << run->all();
    EXPECT_EQ(*code, 0);
    run->wait_helpers();

    for (const auto& [path, mode] : c.modes)
      EXPECT_EQ(octal(mode_at(root / path)), octal(mode)) << path;
    EXPECT_EQ(run->has(std::string(kTrace) + "website data in memory"), c.in_memory) << run->all();
    if (c.in_memory) {
      EXPECT_EQ(helmwise::test::read_text(root / ours / "webview"), "not a folder");
      EXPECT_FALSE(fs::exists(root / ours / "webview-cache"));
      continue;
    }
    // The engine kept its storage, caches and HSTS list there, and nobody
    // else can reach any of it.
    EXPECT_GT(files_below(root / ours / "webview" / "localstorage"), 0u);
    EXPECT_GT(files_below(root / ours / "webview-cache"), 0u);
    for (const char* folder : {"webview", "webview-cache"}) {
      EXPECT_EQ(open_to_others(root / ours / folder), std::vector<std::string>{}) << folder;
    }
  }
}

// A loopback listener that never accepts: whatever reached it waits in its
// queue, counted after the run.
class QueueListener {
 public:
  QueueListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~QueueListener() { ::close(fd_); }
  QueueListener(const QueueListener&) = delete;
  QueueListener& operator=(const QueueListener&) = delete;

  bool listening() const { return port_ != 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The connections that arrived, taken from the queue without waiting.
  int arrived() {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    int count = 0;
    for (int peer; (peer = ::accept(fd_, nullptr, nullptr)) >= 0; ++count) ::close(peer);
    return count;
  }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port_ = 0;
};

TEST_F(Gui, ThePagesMarkupReachesNoListener) {
  QueueListener preconnect;
  QueueListener ping;
  ASSERT_TRUE(preconnect.listening() && ping.listening());
  home.set_env(
      "HELMWISE_GUI_CONNECT",
      nlohmann::json{{"preconnect", preconnect.address()}, {"ping", ping.address()}}.dump());
  helmwise::test::write_text(version_file(), kVersionLine);
  AppRun run(fs::path(HELMWISE_FIXTURE_APP));
  ASSERT_TRUE(run.wait_for(std::string(kReport) + "connect-at=", 60s)) << run.all();
  auto window = main_window();
  ASSERT_TRUE(window);
  const std::string at = report_value(run, "connect-at");
  const auto comma = at.find(',');
  ASSERT_NE(comma, std::string::npos) << at;
  x.click(window->id, std::stoi(at.substr(0, comma)), std::stoi(at.substr(comma + 1)));
  // The click was taken and its navigation refused; the page went on
  // loading from our own scheme.
  ASSERT_TRUE(run.wait_for(std::string(kReport) + "connect=", 60s)) << run.all();
  EXPECT_EQ(report_value(run, "connect"), "clicked helmwise://app/index.html");
  EXPECT_TRUE(run.has(std::string(kTrace) + "navigation refused"));
  auto reports = reports_until_ready(run);
  EXPECT_TRUE(contains(reports, "missing=error"));
  EXPECT_TRUE(contains(reports, "events=ok"));
  x.close(window->id);
  auto code = run.wait_exit(15s);
  ASSERT_TRUE(code) << run.all();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(preconnect.arrived(), 0);
  EXPECT_EQ(ping.arrived(), 0);
}

TEST_F(Gui, TheRealPageRunsFromTheEmbeddedAssetsOnTheRealCommands) {
  // No Codex to find: no PowerShell on PATH, no saved state in the fresh
  // home. The page runs once: no version refresh reloads it.
  home.set_env("PATH", "/usr/bin:/bin");
  helmwise::test::write_text(version_file(), kVersionLine);
  AppRun run(fs::path(HELMWISE_REAL_PAGE_APP));
  ASSERT_TRUE(run.wait_for(std::string(kReport) + "done", 60s)) << run.all();
  auto reports = run.lines(kReport);
  auto report = [&](const std::string& key) { return report_value(run, key); };
  SCOPED_TRACE(run.all());
  EXPECT_EQ(report("bridge"), "function,function");

  // main.js ran and drew the answer of the real status command.
  // Without powershell.exe Codex is the Codex CLI, which Helmwise explains how to install.
  EXPECT_EQ(report("overview"), "还需要完成设置|安装说明");
  EXPECT_EQ(report("app"), "未检测到 Codex");
  EXPECT_EQ(report("stylesheet"), "applied");
  EXPECT_EQ(report("icon"), "128x128");
  EXPECT_EQ(report("status"), "install_chatgpt|安装并设置");

  // A setup run that fails at its first stage still reports each stage,
  // then finishes before its answer, all under the answer's operation.
  std::string stages = report("stages");
  EXPECT_EQ(stages.rfind("preflight:running,", 0), 0u) << stages;
  EXPECT_NE(stages.find(":failed"), std::string::npos) << stages;
  EXPECT_EQ(report("finished"), "success:false");
  EXPECT_EQ(report("answer"), "success:false,same-run:true");
  EXPECT_TRUE(std::none_of(reports.begin(), reports.end(),
                           [](const std::string& line) { return line.rfind("failed ", 0) == 0; }));

  auto window = main_window();
  ASSERT_TRUE(window);
  auto deadline = Clock::now() + 30s;
  while (!x.painted(window->id) && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(x.painted(window->id)) << "the page never painted";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(x.screenshot(fs::path(HELMWISE_GUI_ARTEFACTS) / "real-page.png"));
  x.close(window->id);
  auto code = run.wait_exit(15s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

// WebKit shows no ring for a script's focus after a click unless told the
// keyboard moved it: the dialog's own Tab handling must tell it.
TEST_F(Gui, TheFirstTabInADialogOpenedByTheMouseShowsTheRing) {
  // No Codex and no PowerShell: the overview's install button opens a dialog.
  home.set_env("PATH", "/usr/bin:/bin");
  home.set_env("HELMWISE_GUI_DIALOG", "1");
  helmwise::test::write_text(version_file(), kVersionLine);
  AppRun run(fs::path(HELMWISE_REAL_PAGE_APP));
  auto window = main_window();
  ASSERT_TRUE(window);
  auto report = [&](const std::string& key) {
    EXPECT_TRUE(run.wait_for(std::string(kReport) + key + "=", 60s)) << key << "\n" << run.all();
    return report_value(run, key);
  };
  const std::string at = report("dialog-at");
  const auto comma = at.find(',');
  ASSERT_NE(comma, std::string::npos) << at;
  x.click(window->id, std::stoi(at.substr(0, comma)), std::stoi(at.substr(comma + 1)));
  EXPECT_EQ(report("dialog").substr(0, 19), "confirmAcceptButton");
  x.key(XK_Tab);
  EXPECT_EQ(report("tab"), "confirmCancelButton:true:true");
  x.key(XK_Tab);
  EXPECT_EQ(report("tab-again"), "confirmAcceptButton:true:true");
  x.key(XK_Escape);
  EXPECT_EQ(report("dialog-closed"), "true");
  x.close(window->id);
  ASSERT_TRUE(run.wait_exit(15s));
}

TEST_F(Gui, TheProductTourVisitsEveryViewInTheRealWindow) {
  // A fresh home, no Codex, and the platform and account services on a
  // loopback port nobody listens on: their commands fail with their own
  // texts, which is allowed; an unknown command or a page error is not.
  home.set_env("PATH", "/usr/bin:/bin");
  home.set_env("HELMWISE_GUI_TOUR", "1");
  home.set_env("HELMWISE_PLATFORM_API_BASE", "http://127.0.0.1:9");
  home.set_env("HELMWISE_ACCOUNT_API_BASE", "http://127.0.0.1:9");
  home.set_env("CODEX_REFRESH_TOKEN_URL_OVERRIDE", "http://127.0.0.1:9/oauth/token");
  helmwise::test::write_text(version_file(), kVersionLine);
  AppRun run(fs::path(HELMWISE_REAL_PAGE_APP));
  ASSERT_TRUE(run.wait_for(std::string(kReport) + "done", 240s)) << run.all();
  auto report = [&](const std::string& key) { return report_value(run, key); };
  SCOPED_TRACE(run.all());
  EXPECT_EQ(report("tour-start"), "clean");
  EXPECT_EQ(report("tour"),
            "overview:开始使用,setup:模型接入,invite:邀请有礼,platform:Helmwise账号,"
            "account:本机 Codex,appearance:主题换肤,diagnostics:帮助与诊断");
  EXPECT_EQ(report("tour-problems"), "none");
  // Every view's reads reached the native side and were answered.
  for (const char* name : {"get_system_status", "get_platform_account_status",
                           "get_codex_account_status", "list_gallery_themes", "get_repair_plan",
                           "get_lifecycle_status", "get_helmwise_update_status"}) {
    EXPECT_TRUE(run.has(std::string(kTrace) + "answered " + name)) << name;
  }
  auto window = main_window();
  ASSERT_TRUE(window);
  EXPECT_TRUE(x.screenshot(fs::path(HELMWISE_GUI_ARTEFACTS) / "tour-help-view.png"));
  x.close(window->id);
  ASSERT_TRUE(run.wait_exit(15s));
}

TEST_F(Gui, EveryViewAtBothSizesInTheRealWindow) {
  // Signed in on a loopback platform, a loopback gallery, no Codex; the
  // account service on a port nobody listens on.
  helmwise::test::FakePlatform platform;
  const std::string user =
      R"({"id":"u1","email":"new@x.io","name":"Neo","plan":"pro","referral_code":"INV-2026"})";
  platform.script_json("POST", "/api/v1/users/login", 200,
                       R"({"user":)" + user + R"(,"token":{"token":"ck-session-1"}})");
  platform.script_json("GET", "/api/v1/users/me", 200, user);
  platform.script_json("GET", "/api/v1/usage/me", 200,
                       R"({"used":3,"limit":100,"tokens_used":1200,"tokens_limit":50000,)"
                       R"("balance":12345,"models":[{"model":"glm-5.3","requests":3,)"
                       R"("input_tokens":1000,"output_tokens":200}]})");
  platform.script_json("GET", "/api/v1/referrals/me", 200,
                       R"({"code":"INV-2026","invitee_count":1,"rebate_rate":0.15,)"
                       R"("pending_amount_cents":75,"settled_amount_cents":1500,"invitees":[)"
                       R"({"id":"u7","name":"Ann","email":"ann@x.io","plan":"pro",)"
                       R"("created_at":"2026-12-01T08:00:00Z"}],"commissions":[]})");
  platform.script_json("GET", "/api/v1/plans", 200,
                       R"({"plans":[{"id":"free","name":"Free","daily_quota":100,)"
                       R"("daily_tokens":100000},{"id":"pro","name":"Pro","daily_quota":-1,)"
                       R"("daily_tokens":-1,"monthly_credits":2900}]})");
  platform.script_json("GET", "/api/v1/recharge-tiers", 200,
                       R"({"tiers_cents":[1000,5000,10000,50000],"min_cents":1000,)"
                       R"("credits_per_yuan":100})");
  helmwise::test::FakeThemeService gallery;
  gallery.set_list(200, R"({"items":[{"id":"ver_aaaaaaaaaaaa1","name":"Harbour",)"
                        R"("authorDisplayName":"Ann","license":"CC-BY-4.0","downloadCount":42,)"
                        R"("packageBytes":1572864,"displayMeta":{"appearance":"dark",)"
                        R"("colors":{"accent":"#40a0c0","background":"#102030"}}}]})");
  const fs::path marks = home.root() / "shots";
  fs::create_directories(marks);
  home.set_env("PATH", "/usr/bin:/bin");
  home.set_env("HELMWISE_GUI_SHOTS", marks.string());
  home.set_env("HELMWISE_GUI_GALLERY", gallery.base());
  home.set_env("HELMWISE_PLATFORM_API_BASE", platform.base());
  home.set_env("HELMWISE_ACCOUNT_API_BASE", "http://127.0.0.1:9");
  home.set_env("CODEX_REFRESH_TOKEN_URL_OVERRIDE", "http://127.0.0.1:9/oauth/token");
  helmwise::test::write_text(version_file(), kVersionLine);
  AppRun run(fs::path(HELMWISE_REAL_PAGE_APP));
  // The window the page runs in, once the page has started.
  ASSERT_TRUE(run.wait_for(std::string(kReport) + "bridge=", 60s)) << run.all();
  auto window = main_window();
  ASSERT_TRUE(window);
  SCOPED_TRACE(run.all());

  // The page stops at each view until its picture is taken; the second
  // size is the window's least.
  const std::vector<std::string> views = {"overview", "setup",      "invite",     "platform",
                                          "account",  "appearance", "diagnostics"};
  const fs::path pictures = fs::path(HELMWISE_GUI_ARTEFACTS) / "views";
  std::size_t from = 0;
  for (const auto& [width, height] : {std::pair{940, 720}, std::pair{820, 640}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width != window->width) {
      auto asked = run.wait_for(std::string(kReport) + "wait resize-" + size, 120s, from);
      ASSERT_TRUE(asked) << run.all();
      ASSERT_TRUE(x.resize(window->id, width, height));
      helmwise::test::write_text(marks / ("resize-" + size), "");
      from = *asked;
    }
    std::vector<std::string> shots = views;
    shots.push_back("platform-topup");
    for (const auto& name : shots) {
      const std::string mark = "shot-" + name + "-" + size;
      auto asked = run.wait_for(std::string(kReport) + "wait " + mark, 120s, from);
      ASSERT_TRUE(asked) << run.all();
      EXPECT_TRUE(x.screenshot(pictures / ("window-" + name + "-" + size + ".png"), window->id));
      helmwise::test::write_text(marks / mark, "");
      from = *asked;
    }
  }
  ASSERT_TRUE(run.wait_for(std::string(kReport) + "done", 60s, from)) << run.all();
  auto report = [&](const std::string& key) { return report_value(run, key); };
  EXPECT_EQ(report("shots-problems"), "none");

  // What the page measured of itself in WebKitGTK: no sidebar entry cut, an
  // opaque top bar clear of the keyboard's scrolling, the platform and
  // invitation blocks 16 px apart, the custom amount's placeholder whole.
  for (const char* size : {"940x720", "820x640"}) {
    for (const auto& view : views) {
      const std::string key = "facts " + view + "-" + size;
      auto facts = nlohmann::json::parse(report(key), nullptr, false);
      ASSERT_TRUE(facts.is_object()) << key;
      EXPECT_EQ(facts["cut"], nlohmann::json::array()) << key;
      EXPECT_EQ(facts["bar"], "rgb(244, 245, 247)") << key;
      EXPECT_EQ(facts["padding"], true) << key;
      if (facts.contains("gaps")) {
        for (const auto& list : facts["gaps"]) {
          EXPECT_GE(list.size(), 2u) << key;
          for (const auto& gap : list) {
            EXPECT_EQ(gap, 16) << key;
          }
        }
      }
      if (view == "platform") {
        EXPECT_EQ(facts["placeholderFits"], true) << key;
      }
    }
  }
  x.close(window->id);
  ASSERT_TRUE(run.wait_exit(15s));
}

// The stream both readers finish on: Helmwise's probe wants a completed
// response for the model, `codex exec` an assistant message and the usage.
helmwise::test::Reply road_stream(const helmwise::test::RecordedRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  const std::string model = body.is_object() ? body.value("model", "") : "";
  const nlohmann::json message = {
      {"type", "message"},
      {"id", "msg_window"},
      {"role", "assistant"},
      {"status", "completed"},
      {"content",
       {{{"type", "output_text"},
         {"text", "WINDOW-OK"},
         {"annotations", nlohmann::json::array()}}}},
  };
  auto object = [&](const char* status, nlohmann::json extra) {
    extra["id"] = "resp_window";
    extra["object"] = "response";
    extra["status"] = status;
    extra["model"] = model;
    return extra;
  };
  auto event = [](const std::string& type, const nlohmann::json& data) {
    return "event: " + type + "\ndata: " + data.dump();
  };
  return helmwise::test::sse({
      event("response.created",
            {{"type", "response.created"},
             {"response", object("in_progress", {{"output", nlohmann::json::array()}})}}),
      event("response.output_item.done",
            {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", message}}),
      event("response.completed",
            {{"type", "response.completed"},
             {"response",
              object("completed",
                     {{"output", {message}},
                      {"usage",
                       {{"input_tokens", 12}, {"output_tokens", 6}, {"total_tokens", 18}}}})}}),
  });
}

TEST_F(Gui, TheCodexCliRoadInTheRealWindow) {
  // The pinned Codex CLI as `codex`, no powershell.exe: the CLI is Codex.
  const fs::path cli = fs::path(HELMWISE_SOURCE_DIR) / "node_modules" / ".bin" / "codex";
  if (!fs::exists(cli)) GTEST_SKIP() << "node_modules/.bin/codex is missing (run `npm ci`)";
  const auto cli_package = nlohmann::json::parse(helmwise::test::read_text(
      fs::path(HELMWISE_SOURCE_DIR) / "node_modules" / "@openai" / "codex" / "package.json"));
  const std::string version = cli_package.value("version", "");
  const fs::path bin = home.root() / "cli-bin";
  fs::create_directories(bin);
  fs::create_symlink(cli, bin / "codex");
  home.set_env("PATH", bin.string() + ":/usr/bin:/bin");
  for (const char* name : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "CODEX_API_KEY", "RUST_LOG"}) {
    home.set_env(name, std::nullopt);
  }
  helmwise::test::write_text(version_file(), kVersionLine);

  const std::string key = "sk-window-0123456789abcdef";
  helmwise::test::FakeGateway gateway;
  gateway.expect_key(key);
  gateway.on_models(helmwise::test::json(
      200,
      R"({"object":"list","data":[{"id":"window-text","object":"model"},{"id":"window-model","object":"model"}]})"));
  gateway.on_responses(road_stream);
  gateway.on_pricing(helmwise::test::json(200, R"({"prices":[]})"));
  home.set_env("HELMWISE_PLATFORM_API_BASE", gateway.origin());
  home.set_env(
      "HELMWISE_GUI_ROAD",
      nlohmann::json{{"gateway", gateway.origin()}, {"key", key}, {"model", "window-model"}}
          .dump());

  {
    AppRun run(fs::path(HELMWISE_REAL_PAGE_APP));
    ASSERT_TRUE(run.wait_for(std::string(kReport) + "done", 180s)) << run.all();
    auto report = [&](const std::string& key) { return report_value(run, key); };
    SCOPED_TRACE(run.all());
    EXPECT_EQ(report("appTitle"), "Codex 已安装");
    EXPECT_EQ(report("appDetail"), "Codex CLI · " + version);
    EXPECT_EQ(report("stages"),
              "preflight:complete,install_chatgpt:skipped,validate_router:complete,"
              "validate_router_response:complete,configure_codex:complete,verify:complete");
    EXPECT_EQ(report("result"), "设置完成");
    auto window = main_window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(x.screenshot(fs::path(HELMWISE_GUI_ARTEFACTS) / "cli-road.png"));
    x.close(window->id);
    ASSERT_TRUE(run.wait_exit(15s));
  }

  // Then the CLI itself, on loopback only, with what the run stored: the key
  // comes from the token helper the run wrote.
  helmwise::test::RecordingProxy proxy;
  for (const char* name :
       {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"}) {
    home.set_env(name, proxy.url());
  }
  home.set_env("NO_PROXY", "127.0.0.1,localhost,::1");
  home.set_env("no_proxy", "127.0.0.1,localhost,::1");
  const std::size_t before = gateway.request_count();
  const fs::path work = home.root() / "work";
  fs::create_directories(work);
  const fs::path saved = fs::current_path();
  fs::current_path(work);
  auto codex =
      helmwise::os::run_captured({(bin / "codex").string(),
                                  {"exec", "--strict-config", "--disable", "plugins", "--disable",
                                   "unbounded_connection_retries", "-c", "analytics.enabled=false",
                                   "-c", "check_for_update_on_startup=false", "--ephemeral",
                                   "--skip-git-repo-check", "Reply with one short sentence."}},
                                 180s, 1 << 20);
  fs::current_path(saved);
  ASSERT_FALSE(codex.spawn_error) << *codex.spawn_error;
  ASSERT_TRUE(codex.status && codex.status->success()) << "stdout:\n"
                                                       << codex.out << "\nstderr:\n"
                                                       << codex.err;
  EXPECT_NE(codex.out.find("WINDOW-OK"), std::string::npos) << codex.out;
  const auto requests = gateway.requests();
  std::size_t turns = 0;
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (requests[i].method != "POST" || requests[i].path != "/v1/responses") continue;
    ++turns;
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer " + key);
  }
  EXPECT_GE(turns, 1u) << "no turn of codex exec reached the gateway";
  EXPECT_EQ(proxy.request_count(), 0u);
}

// The fatal ends before any window exists; no display needed.
TEST(Entry, AWindowThatCannotOpenEndsWithTheFatalCode) {
  helmwise::test::TempHome home;
  home.set_env("DISPLAY", std::nullopt);
  home.set_env("WAYLAND_DISPLAY", std::nullopt);
  // The name of this user without a display, the one these runs take.
  if (!name_is_free()) GTEST_SKIP() << "Helmwise is running for this user";
  auto run = [](const fs::path& exe) {
    auto outcome = helmwise::os::run_captured({exe.string(), {}}, 30s, 1 << 16);
    int code = outcome.status && !outcome.status->signaled ? outcome.status->code_or_signal : -1;
    return std::make_pair(code, outcome.err);
  };

  // With its window host but no display.
  auto [code, err] = run(HELMWISE_APP);
  EXPECT_EQ(code, 101);
  EXPECT_EQ(err.rfind("error while running Helmwise app: ", 0), 0u) << err;

  // Without its window host beside it.
  fs::path lonely = home.root() / "bin" / "helmwise";
  fs::create_directories(lonely.parent_path());
  fs::copy_file(HELMWISE_APP, lonely);
  auto [missing_code, missing_err] = run(lonely);
  EXPECT_EQ(missing_code, 101);
  EXPECT_EQ(missing_err.rfind("error while running Helmwise app: ", 0), 0u) << missing_err;
  EXPECT_NE(missing_err.find("helmwise-window.so"), std::string::npos) << missing_err;
}

}  // namespace
