// Starts the program on its own Xvfb server, checks the window it opens (title, size,
// resizable, the three icons) and closes it the way a window manager's close button does:
// a WM_DELETE_WINDOW message. The program must then end by itself with status 0.
// A private server keeps this independent of whatever else runs on the test display.
#include "e2e/program_harness.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <string>
#include <vector>

namespace sorvane::e2e {
namespace {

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
  if (!have_xvfb()) GTEST_SKIP() << "no Xvfb";
  TestDisplay xvfb;
  ASSERT_TRUE(start_test_display(xvfb, "1600x1000x24")) << "Xvfb did not start or took no connection";
  Display* dpy = xvfb.dpy;

  char log_path[] = "/tmp/sorvane-window-test-XXXXXX";
  int log_fd = mkstemp(log_path);
  ASSERT_GE(log_fd, 0);
  close(log_fd);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_path, O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log_path, O_WRONLY | O_APPEND, 0);
  Child program;
  program.pid = spawn({SORVANE_PROGRAM}, {"DISPLAY=" + xvfb.name, "ALSOFT_DRIVERS=null"}, &actions);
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
  ASSERT_TRUE(status) << "still running after the close request:\n" << output;
  ASSERT_TRUE(WIFEXITED(*status)) << "killed by signal " << WTERMSIG(*status) << ":\n" << output;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << output;
}

// Without a usable display the program ends at once with one line saying so and status 1,
// not with the window library's abort.
TEST(ProgramWindow, NoUsableDisplayStopsWithOneClearLine) {
  struct Case {
    std::vector<std::string> env;  // DISPLAY is removed from the inherited environment
    const char* says;
  };
  const Case cases[] = {
      {{}, "the DISPLAY environment variable is not set"},
      {{"DISPLAY="}, "the DISPLAY environment variable is not set"},
      {{"DISPLAY=:987"}, "cannot open display \":987\""},
  };
  for (const Case& c : cases) {
    const std::string out = temp_path("sorvane-nodisplay-out");
    const std::string err = temp_path("sorvane-nodisplay-err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_TRUNC, 0);
    Child program;
    std::vector<std::string> env = c.env;
    env.push_back("ALSOFT_DRIVERS=null");
    program.pid = spawn({SORVANE_PROGRAM}, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_GT(program.pid, 0);
    std::optional<int> status = program.wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "still running";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string text = read_file(err);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    std::remove(out.c_str());
    std::remove(err.c_str());
  }
}

}  // namespace
}  // namespace sorvane::e2e
