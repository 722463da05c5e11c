// The GPU steps of start-up and the GPU/CPU switch over a windowless application state, on
// the software Vulkan driver: which back end the rigid bodies get under each policy, the
// status and the console line of each outcome, the fallback when the device fails during
// the first step, and a switch to the CPU and back that keeps every particle.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_setup.h"
#include "app/gpu_physics_switch.h"
#include "app/gpu_startup.h"
#include "app/physics_substeps.h"
#include "gpu_context.h"
#include "rigid_bodies/body_readback.h"
#include "support/failing_gpu_device.h"
#include "support/software_gpu.h"

namespace sorvane {
namespace {

// Runs start-up inside its constructor, so a test finds the application state ready and everything
// start-up wrote to stderr in `console`. Later output, such as that of `frames`, is not captured.
struct Started {
  AppState app;
  std::string console;

  // `args` and `cpu_env` reach only the choice of compute device; `policy` decides there which
  // adapter and rigid body device may be used.
  Started(const GpuStartPolicy& policy, std::vector<std::string> args = {}, const char* cpu_env = nullptr) {
    ::testing::internal::CaptureStderr();
    choose_initial_tool(app);
    choose_compute_device(app, args, cpu_env, policy);
    build_start_world(app);
    // A small scene: the software driver is slow.
    const std::string_view kinds[] = {"sand", "water", "stone"};
    extend_particles_from_pattern(app.world.particles, kinds, 0, 192);
    // The rigid bodies start after the particles exist and while stderr is still captured: a
    // device that fails in the first step prints its fallback line here.
    start_rigid_bodies(app);
    reset_clock_values(app);
    console = ::testing::internal::GetCapturedStderr();
  }

  // Runs the physics part of `n` frames. The post-step passes, which can remove particles or
  // change their kind, are left out, so tests can compare exact counts.
  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      // Three such frames owe 0.05 s, which is at most 4 substeps of 1/90 s.
      app.frame_dt = 1.0f / 60.0f;
      copy_settings_into_world(app);
      // The switch comes before the step, so a changed request already decides which back end
      // steps this frame.
      apply_gpu_physics_switch(app);
      step_physics(app);
    }
  }
};

TEST(GpuStartup, EachPolicyGivesItsBackEndStatusAndLine) {
  if (!testing::software_gpu_present()) GTEST_SKIP() << "no software GPU driver";
  // The first case expects the default policy to find no adapter it accepts; on a machine where
  // that policy yields a context, its expectations cannot hold.
  if (make_gpu_context(GpuStartPolicy{}).ok())
    GTEST_SKIP() << "a hardware GPU is present: these cases are the software driver's";
  // Differs from the last case only in the waiver: a context is still made, but the rigid bodies
  // stay on the CPU without a console line.
  GpuStartPolicy keep_gate = testing::software_gpu_policy();
  keep_gate.waive_rigid_body_limits = false;
  const struct {
    const char* what;
    GpuStartPolicy policy;
    std::vector<std::string> args;
    bool context;
    bool rigid_bodies_on_gpu;
    const char* status;  // null: the adapter's name
    const char* console;
  } cases[] = {
      {"the program's policy refuses the software adapter", GpuStartPolicy{}, {}, false, false,
       "GPU unavailable; CPU fallback",
       "GPU unavailable; using CPU: Vulkan: Only a software GPU adapter is available; "
       "Dx12: not available on this platform\n"},
      {"CPU mode asks for no context", testing::software_gpu_policy(), {"sorvane", "--cpu"}, false, false,
       "CPU physics mode", ""},
      {"the adapter's limits are too small for the rigid bodies: no line", keep_gate, {}, true, false,
       nullptr, ""},
      {"software allowed and the gate waived", testing::software_gpu_policy(), {}, true, true, nullptr, ""},
  };
  for (const auto& c : cases) {
    Started s(c.policy, c.args);
    EXPECT_EQ(s.app.gpu != nullptr, c.context) << c.what;
    EXPECT_EQ(s.app.rbd_gpu != nullptr, c.rigid_bodies_on_gpu) << c.what;
    EXPECT_EQ(s.app.rbd_on_gpu, c.rigid_bodies_on_gpu) << c.what;
    // The context pointer, the flag, the back end kind and both settings must agree, since each is
    // stored separately and could be left behind by a change to start-up.
    EXPECT_EQ(s.app.backend.kind == tarvik::BackendKind::gpu, c.rigid_bodies_on_gpu) << c.what;
    EXPECT_EQ(s.app.performance.gpu_physics, c.rigid_bodies_on_gpu) << c.what;
    EXPECT_EQ(s.app.performance.gpu_physics_available, c.rigid_bodies_on_gpu) << c.what;
    if (s.app.gpu) {
      EXPECT_EQ(s.app.performance.status, gpu::device_name(*s.app.gpu)) << c.what;
      EXPECT_EQ(s.app.gpu->label, "sorvane physics");
      EXPECT_EQ(s.app.gpu->limits.max_compute_workgroup_storage_size, 19904u) << "capped";
    } else {
      EXPECT_EQ(s.app.performance.status, c.status) << c.what;
    }
    // Compared whole, so an unexpected extra line fails the case as well as a missing one.
    EXPECT_EQ(s.console, c.console) << c.what;
    if (s.app.gpu) {
      EXPECT_EQ(s.app.gpu->validation_messages.load(), 0) << c.what;
    }
  }
}

TEST(GpuStartup, AFailingDeviceMovesTheRigidBodiesToTheCpu) {
  if (!testing::software_gpu_present()) GTEST_SKIP() << "no software GPU driver";
  const struct {
    const char* what;
    tarvik::GpuDevice (*device)(gpu::GpuContext&);
    // Searched for, so other output may come before it. In this regex syntax `.` does not match a
    // line break, so the validation message has to stay on one line.
    const char* line;  // a pattern of the console's last line
  } cases[] = {
      {"a failed submission", &testing::failing_gpu_device,
       R"(Tarvik GPU initialization failed: Err\(the device was lost\), None; using CPU\n$)"},
      {"a validation error during the first step", &testing::validation_error_gpu_device,
       R"(Tarvik GPU initialization failed: Ok\(\(\)\), Some\(Validation Error: .*VUID-VkBufferCreateInfo-size.*\); using CPU\n$)"},
  };
  for (const auto& c : cases) {
    GpuStartPolicy p = testing::software_gpu_policy();
    // The policy carries the function that makes the rigid body device, which lets the context
    // itself start normally and only the rigid bodies fail.
    p.rigid_body_device = c.device;
    Started s(p);
    if (c.device == &testing::validation_error_gpu_device && !s.app.gpu->validation)
      continue;  // no layer to report the error
    EXPECT_TRUE(std::regex_search(s.console, std::regex(c.line))) << c.what << ":\n" << s.console;
    EXPECT_EQ(s.app.performance.status, "Tarvik GPU unavailable; CPU fallback") << c.what;
    ASSERT_NE(s.app.gpu, nullptr) << "the context stays for the other GPU users";
    EXPECT_EQ(s.app.rbd_gpu, nullptr) << c.what;
    EXPECT_EQ(s.app.backend.kind, tarvik::BackendKind::cpu) << c.what;
    EXPECT_FALSE(s.app.performance.gpu_physics) << c.what;
    EXPECT_FALSE(s.app.performance.gpu_physics_available) << c.what;
    // The CPU world runs, and asking for GPU physics now changes nothing.
    const std::size_t count = s.app.world.particles.size();
    // Taken before any further frame, so that a changed height shows that the CPU world really
    // steps after the fallback.
    const float y = s.app.world.particles[0].position.y;
    s.app.performance.gpu_physics = true;  // as a loaded scenario may ask
    EXPECT_FALSE(apply_gpu_physics_switch(s.app)) << c.what << ": no rebuild for a switch that cannot be";
    s.frames(3);
    EXPECT_EQ(s.app.rbd_gpu, nullptr) << c.what;
    EXPECT_EQ(s.app.world.particles.size(), count) << c.what;
    EXPECT_NE(s.app.world.particles[0].position.y, y) << c.what;
  }
}

// The particles' state, compared exactly: a switch must not move anything.
std::vector<Particle> particles_as_read_back(AppState& app) {
  // The read-back goes into a copy, so looking at the bodies leaves the application's own
  // particles untouched. If it fails, the test is marked failed and the copy comes back without
  // the bodies' state.
  std::vector<Particle> copy = app.world.particles;
  Result<BodyArrays> r = read_back_bodies_task(app.backend, app.rigid_bodies);
  EXPECT_TRUE(r.ok());
  if (r.ok()) particles_from_bodies(copy, *r);
  return copy;
}

void expect_same_particles(const std::vector<Particle>& a, const std::vector<Particle>& b, const char* when) {
  // Stops this helper on unequal sizes, because the loop indexes `b` by the length of `a`. The
  // calling test goes on.
  ASSERT_EQ(a.size(), b.size()) << when;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].kind, b[i].kind) << when << " " << i;
    EXPECT_EQ(a[i].position, b[i].position) << when << " " << i;
    EXPECT_EQ(a[i].velocity, b[i].velocity) << when << " " << i;
  }
}

TEST(GpuPhysicsSwitch, GpuToCpuAndBackKeepsEveryParticle) {
  if (!testing::software_gpu_present()) GTEST_SKIP() << "no software GPU driver";
  Started s(testing::software_gpu_policy());
  ASSERT_NE(s.app.rbd_gpu, nullptr);
  const std::size_t painted = s.app.world.particles.size();
  ASSERT_GT(painted, 20u);
  s.frames(10);
  EXPECT_FALSE(apply_gpu_physics_switch(s.app)) << "nothing to switch";

  struct Step {
    bool gpu_physics;
    tarvik::BackendKind after;
  } steps[] = {{false, tarvik::BackendKind::cpu}, {true, tarvik::BackendKind::gpu}};
  for (const Step& step : steps) {
    s.frames(10);
    // Read from the old bodies just before the switch, as the reference for both the application's
    // particles and the bodies of the new world.
    const std::vector<Particle> before = particles_as_read_back(s.app);
    // Non-zero values, so the zero checks below prove that the switch drops the owed time and the
    // cost measured on the old back end.
    s.app.physics_accumulator = 0.01f;
    s.app.last_substep_cost = 0.002f;
    s.app.performance.gpu_physics = step.gpu_physics;
    // Called directly and not through `frames`, which would also step the physics and move the
    // particles before they are compared.
    ASSERT_TRUE(apply_gpu_physics_switch(s.app));
    EXPECT_EQ(s.app.backend.kind, step.after);
    EXPECT_EQ(s.app.rbd_gpu != nullptr, step.gpu_physics);
    if (step.gpu_physics) {
      EXPECT_EQ(s.app.rbd_gpu, s.app.gpu) << "the same context, never a new one";
    }
    EXPECT_EQ(s.app.physics_accumulator, 0.0f);
    EXPECT_EQ(s.app.last_substep_cost, 0.0f);
    expect_same_particles(s.app.world.particles, before, "particles after the switch");
    expect_same_particles(particles_as_read_back(s.app), before, "bodies of the new world");
    // Four bodies of the world are not particles. The exact sum shows that the rebuild neither
    // loses nor doubles a body.
    EXPECT_EQ(live_body_count(s.app.rigid_bodies), painted + 4);
  }
  // The grains keep falling on the GPU after the round trip.
  const float y = s.app.world.particles[0].position.y;
  s.frames(10);
  EXPECT_LT(s.app.world.particles[0].position.y, y);
  // Read at the end, so the count covers start-up, the frames and both switches on the one
  // context.
  EXPECT_EQ(s.app.gpu->validation_messages.load(), 0);
}

}  // namespace
}  // namespace sorvane
