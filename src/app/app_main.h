// The program's one resumable frame function and what the window loop hands it.
//
// `app_main` runs the start-up (first frame drawn with the pending status, the glyph cache,
// CPU or GPU choice, World, smoke scenes, rigid-body world) and then one pass per frame: smoke hook,
// frame time and pointer, settings into the World, the pointer tool with painting, the
// physics substeps, the post-step passes and drawing, then the wait for the next frame.
// The window loop refreshes `input` before every resumption; the function draws into and
// presents `window` itself, so a frame that ends early shows nothing new.
#pragma once

#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/frame_task.h"
#include "app/gpu_start_policy.h"

namespace sf {
class RenderWindow;
}

namespace sorvane {

struct AppHost {
  sf::RenderWindow* window = nullptr;
  std::vector<std::string> args;  // the process arguments, the program path first
  GpuStartPolicy gpu_policy;      // the program's; a test program may link another
  FrameInput input;
};

FrameTask app_main(AppHost& host);

}  // namespace sorvane
