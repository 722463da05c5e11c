// Running the real program on a private X server: a child process that is killed when
// the test is done with it, a fresh Xvfb on a free display, a private working folder, the
// program's window by title, its pixels, and synthetic pointer input through xdotool. A
// private server keeps each test independent of whatever else runs on the test display.
#pragma once

// Xlib's macros (None, Status, Bool) clash with gtest: include it after.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace sorvane::e2e {

using Clock = std::chrono::steady_clock;

// Xvfb was not found when the tests were configured: the window tests skip.
inline bool have_xvfb() { return std::string(XVFB_PROGRAM).find("NOTFOUND") == std::string::npos; }

// Polls `pred` every 100 ms until it holds or `timeout` passes; its last answer.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::seconds timeout) {
  for (auto end = Clock::now() + timeout; Clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Exit status once the child has ended within `timeout`, or none.
  std::optional<int> wait_for(std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
};

// Spawns argv[0] (a path) with the environment minus DISPLAY plus `env`; a variable in
// `env` replaces the inherited one (the first of two would win otherwise), and of two in
// `env` the later wins.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
  auto overridden = [&](std::string_view entry, std::size_t from) {
    for (std::size_t i = from; i < env.size(); ++i) {
      if (name_of(env[i]) == name_of(entry)) return true;
    }
    return false;
  };
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0 && !overridden(*e, 0)) env_text.emplace_back(*e);
  }
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (!overridden(env[i], i + 1)) env_text.push_back(env[i]);
  }
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0].c_str(), actions, nullptr, args.data(), envp.data()) != 0) {
    return -1;
  }
  return pid;
}

// Starts Xvfb with one screen of `geometry` on a free display number; ":N" or none.
inline std::optional<std::string> start_xvfb(Child& server, const std::string& geometry) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  server.pid = spawn({XVFB_PROGRAM, "-displayfd", std::to_string(fds[1]), "-screen", "0",
                      geometry, "-nolisten", "tcp"},
                     {}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (server.pid < 0 || number.empty()) return std::nullopt;
  return ":" + number;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string temp_path(const char* stem) {
  std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd >= 0) close(fd);
  return pattern;
}

// A private working folder, removed with everything in it.
struct WorkFolder {
  std::string path;
  WorkFolder() {
    char pattern[] = "/tmp/sorvane-e2e-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~WorkFolder() { std::filesystem::remove_all(path); }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
};

// The program with `args` on `display`, stdout and stderr into the given files (created
// when missing), with `env` added to the environment (ALSOFT_DRIVERS there replaces the
// null driver), in `cwd` as its working folder when one is given: the program reads and
// writes relative paths ("scenarios/...", "target/...") from there.
inline pid_t start_program(const std::string& display, const std::vector<std::string>& args,
                           const std::string& out_path, const std::string& err_path,
                           const std::vector<std::string>& env = {},
                           const std::string& cwd = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> argv{SORVANE_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> full_env{"DISPLAY=" + display, "ALSOFT_DRIVERS=null"};
  full_env.insert(full_env.end(), env.begin(), env.end());
  pid_t pid = spawn(argv, full_env, &actions);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline Display* open_display(const std::string& name) {
  Display* dpy = nullptr;
  for (int i = 0; i < 100 && !dpy; ++i) {
    dpy = XOpenDisplay(name.c_str());
    if (!dpy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return dpy;
}

// An Xvfb server of one screen and a connection to it, for one test. The connection is
// closed before the server goes, however the test ends.
struct TestDisplay {
  Child server;
  std::string name;
  Display* dpy = nullptr;

  TestDisplay() = default;
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;
  ~TestDisplay() {
    if (dpy) XCloseDisplay(dpy);
  }
};

// Starts the server and connects to it; false when either fails.
inline bool start_test_display(TestDisplay& d, const std::string& geometry) {
  std::optional<std::string> name = start_xvfb(d.server, geometry);
  if (!name) return false;
  d.name = *name;
  d.dpy = open_display(d.name);
  return d.dpy != nullptr;
}

// The top-level window whose WM_NAME is `title`, polled until `timeout`.
inline std::optional<Window> find_window(Display* dpy, const char* title,
                                         std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        if (XFetchName(dpy, children[i], &name) && name) {
          bool match = std::strcmp(name, title) == 0;
          XFree(name);
          if (match) {
            Window w = children[i];
            XFree(children);
            return w;
          }
        }
      }
      if (children) XFree(children);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// Asks the window to close, as the title bar's close button does.
inline void close_window(Display* dpy, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &e);
  XFlush(dpy);
}

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

// The start view: world 64 x 36 units at 7.5 pixels per unit in an 800 x 600 window, so
// the box spans y 165 (top) to 435 (floor) and x 160 to 640.
constexpr int FLOOR_Y = 435;
constexpr int TOP_Y = 165;
constexpr int LEFT_X = 160;
constexpr int RIGHT_X = 640;

// Particles are coloured; the background, the world box and its edge are greys.
inline bool particle_pixel(Rgb c) {
  const int hi = std::max({c.r, c.g, c.b});
  const int lo = std::min({c.r, c.g, c.b});
  return hi - lo > 40;
}

// The window's pixels, row by row.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;
  Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

inline Screenshot capture(Display* dpy, Window w) {
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, w, &attrs);
  Screenshot shot;
  XImage* image = XGetImage(dpy, w, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (!image) return shot;
  shot.width = attrs.width;
  shot.height = attrs.height;
  shot.pixels.resize(static_cast<std::size_t>(shot.width * shot.height));
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      shot.pixels[static_cast<std::size_t>(y * shot.width + x)] = {
          static_cast<uint8_t>((p & image->red_mask) >> 16),
          static_cast<uint8_t>((p & image->green_mask) >> 8),
          static_cast<uint8_t>(p & image->blue_mask)};
    }
  }
  XDestroyImage(image);
  return shot;
}

// Runs xdotool on `display` with `args`; true when it exited with 0.
inline bool xdotool(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child tool;
  tool.pid = spawn(argv, {"DISPLAY=" + display}, nullptr);
  if (tool.pid < 0) return false;
  std::optional<int> status = tool.wait_for(std::chrono::seconds(10));
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// The program's window found, moved to the screen's corner so that all its pixels can be
// read, and the pointer parked over the palette strip (where no brush outline is drawn).
inline std::optional<Window> place_window(const std::string& display, Display* dpy,
                                          std::chrono::milliseconds timeout) {
  std::optional<Window> w = find_window(dpy, "sorvane", timeout);
  if (!w) return w;
  const std::string id = std::to_string(*w);
  if (!xdotool(display, {"windowmove", "--sync", id, "0", "0"})) return std::nullopt;
  if (!xdotool(display, {"mousemove", "--window", id, "400", "590"})) return std::nullopt;
  return w;
}

}  // namespace sorvane::e2e
