// The resumable frame function's handle: a C++20 coroutine that the window loop resumes
// once per frame. Inside it, `co_await next_frame()` ends the frame and continues at the
// same point in the next one; `co_return` ends the program's run. Only the main thread
// resumes it, and nothing else ever does.
#pragma once

#include <coroutine>
#include <exception>
#include <utility>

namespace sorvane {

class FrameTask {
 public:
  struct promise_type {
    FrameTask get_return_object() {
      return FrameTask(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    // Handed over unstarted: its first resumption happens in the first frame.
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };

  FrameTask() = default;
  explicit FrameTask(std::coroutine_handle<promise_type> h) : handle_(h) {}
  FrameTask(FrameTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  FrameTask& operator=(FrameTask&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  FrameTask(const FrameTask&) = delete;
  FrameTask& operator=(const FrameTask&) = delete;
  ~FrameTask() {
    if (handle_) handle_.destroy();
  }

  // Runs the function until its next suspension; false once it has finished (and then
  // it is never resumed again).
  bool resume() {
    if (!handle_ || handle_.done()) return false;
    handle_.resume();
    return !handle_.done();
  }

 private:
  std::coroutine_handle<promise_type> handle_;
};

// Ends this frame; the function continues here in the next one.
inline std::suspend_always next_frame() { return {}; }

}  // namespace sorvane
