// Starts the program on its own Xvfb server, checks the window it opens (title, size,
// resizable, the three icons) and closes it the way a window manager's close button does:
// a WM_DELETE_WINDOW message. The program must then end by itself with status 0.
// A private server keeps this independent of whatever else runs on the test display.
#include <gtest/gtest.h>

// Xlib's macros (None, Status, Bool) clash with gtest: include it after.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A child process we own; killed on scope exit if still running.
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
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
};

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_text.emplace_back(*e);
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), actions, nullptr, args.data(), envp.data()) != 0) return -1;
  return pid;
}

// Starts Xvfb on a free display number, read back through -displayfd.
std::optional<std::string> start_xvfb(Child& server) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  server.pid = spawn({XVFB_PROGRAM, "-displayfd", std::to_string(fds[1]), "-screen", "0",
                      "1600x1000x24", "-nolisten", "tcp"},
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

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The top-level window whose WM_NAME is `title`, polled until `timeout`.
std::optional<Window> find_window(Display* dpy, const char* title, std::chrono::milliseconds timeout) {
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

// The sizes listed in _NET_WM_ICON, in order.
std::vector<unsigned long> icon_sizes(Display* dpy, Window w) {
  Atom prop = XInternAtom(dpy, "_NET_WM_ICON", False);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> sizes;
  if (XGetWindowProperty(dpy, w, prop, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &n, &after,
                         &data) == Success && data) {
    const unsigned long* v = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i + 1 < n;) {
      sizes.push_back(v[i]);
      EXPECT_EQ(v[i], v[i + 1]) << "square icons";
      i += 2 + v[i] * v[i + 1];
    }
    XFree(data);
  }
  return sizes;
}

TEST(ProgramWindow, OpensConfiguredWindowAndClosesCleanly) {
  if (std::string(XVFB_PROGRAM).find("NOTFOUND") != std::string::npos) GTEST_SKIP() << "no Xvfb";
  Child server;
  std::optional<std::string> display_name = start_xvfb(server);
  ASSERT_TRUE(display_name) << "Xvfb did not start";

  Display* dpy = nullptr;
  for (int i = 0; i < 100 && !dpy; ++i) {
    dpy = XOpenDisplay(display_name->c_str());
    if (!dpy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(dpy, nullptr);

  char log_path[] = "/tmp/sorvane-window-test-XXXXXX";
  int log_fd = mkstemp(log_path);
  ASSERT_GE(log_fd, 0);
  close(log_fd);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_path, O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log_path, O_WRONLY | O_APPEND, 0);
  Child program;
  program.pid = spawn({SORVANE_PROGRAM}, {"DISPLAY=" + *display_name, "ALSOFT_DRIVERS=null"}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_GT(program.pid, 0);

  std::optional<Window> window = find_window(dpy, "sorvane", std::chrono::seconds(20));
  ASSERT_TRUE(window) << "no window titled sorvane; output:\n" << read_file(log_path);

  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(dpy, *window, &attrs));
  EXPECT_EQ(attrs.width, 800);
  EXPECT_EQ(attrs.height, 600);

  // Resizable: no equal minimum and maximum size hints.
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(dpy, *window, &hints, &supplied) && (hints.flags & PMinSize) && (hints.flags & PMaxSize)) {
    EXPECT_FALSE(hints.min_width == hints.max_width && hints.min_height == hints.max_height);
  }

  // The window is named when it is created and gets its icons just after: wait for them.
  const std::vector<unsigned long> all_sizes{16, 32, 64};
  std::vector<unsigned long> sizes;
  for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
    sizes = icon_sizes(dpy, *window);
    if (sizes == all_sizes) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(sizes, all_sizes);

  // Let it run frames for a moment, then close it as a window manager would.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_FALSE(program.wait_for(std::chrono::milliseconds(1))) << "ended on its own:\n" << read_file(log_path);
  Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  Atom delete_window = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = *window;
  ev.xclient.message_type = protocols;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(delete_window);
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, *window, False, NoEventMask, &ev);
  XFlush(dpy);

  // A frame on a loaded machine can take a while; the close is handled at the next one.
  std::optional<int> status = program.wait_for(std::chrono::seconds(30));
  std::string output = read_file(log_path);
  unlink(log_path);
  XCloseDisplay(dpy);
  ASSERT_TRUE(status) << "still running after the close request:\n" << output;
  ASSERT_TRUE(WIFEXITED(*status)) << "killed by signal " << WTERMSIG(*status) << ":\n" << output;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << output;
}

}  // namespace
