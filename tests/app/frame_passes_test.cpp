// The frame's physics and post-step passes over a whole application state on the CPU back
// end, without a window: painting, the substep loop, the clock and the follow-up of
// removals and kind changes, as the frame loop runs them.
#include <gtest/gtest.h>

#include <cmath>

#include "app/physics_substeps.h"
#include "app/pointer_tool.h"
#include "headless_app.h"
#include "app/post_step_passes.h"
#include "particle_data/particle_registry.h"
#include "rigid_bodies/body_readback.h"

namespace sorvane {
namespace {

TEST(FramePasses, PaintedParticlesFallAndRestAboveTheFloor) {
  HeadlessApp h;
  // A budget no substep can exhaust, so a slow or instrumented build runs the same
  // simulated time as a fast one.
  h.app.performance.physics_budget_ms = 10000.0f;
  const std::size_t painted = paint_frame(h.app, "sand", {0.0f, 6.0f});
  ASSERT_GT(painted, 20u);
  EXPECT_EQ(h.particle_bodies(), painted);
  // Fifteen seconds: the grains and the walls are frictionless, so the falling heap spreads
  // over the floor before the collisions between grains have taken its speed away.
  for (int i = 0; i < 900; ++i) h.frame();
  ASSERT_EQ(h.app.world.particles.size(), painted);
  EXPECT_EQ(h.particle_bodies(), painted);
  float kinetic = 0.0f;
  for (const Particle& p : h.app.world.particles) {
    EXPECT_GE(p.position.y, -18.0f + 0.4f - 0.05f);
    EXPECT_LT(p.position.y, -12.0f) << "fallen to the floor";
    EXPECT_LT(std::fabs(p.velocity.y), 0.05f) << "resting on the floor, not bouncing";
    kinetic += length_squared(p.velocity);
  }
  // Frictionless grains keep sliding along the floor, each at its own pace: the order in
  // which contacts are found changes from run to run, so only the heap as a whole has a
  // settled speed.
  EXPECT_LT(kinetic / static_cast<float>(painted), 1.0f);
}

TEST(FramePasses, PointerPaintsOnlyWithTheLeftButtonAloneAndUnlocked) {
  struct Case {
    bool left, right, locked, consumed;
    std::optional<glm::vec2> point;
    bool paints;
  };
  const glm::vec2 p{0.0f, 2.0f};
  const Case cases[] = {
      {true, false, false, false, p, true},
      {true, true, false, false, p, false},   // the right button wins
      {true, false, true, false, p, false},   // input locked
      {true, false, false, true, p, false},   // a panel took the click
      {false, false, false, false, p, false},
      {true, false, false, false, std::nullopt, false},  // over a panel or outside
  };
  for (const Case& c : cases) {
    HeadlessApp h;
    ASSERT_TRUE(h.app.selected_tool.kind_id().has_value()) << "the first tool is a material";
    paint_frame(h.app, "sand", {10.0f, 0.0f});
    const std::size_t before = h.app.world.particles.size();
    h.app.world.particles[0].held = true;
    h.app.input.left_down = c.left;
    h.app.input.right_down = c.right;
    h.app.input_locked = c.locked;
    h.app.ui_click_consumed = c.consumed;
    apply_pointer_tool(h.app, c.point);
    EXPECT_EQ(h.app.world.particles.size() > before, c.paints);
    EXPECT_EQ(h.particle_bodies(), h.app.world.particles.size());
    EXPECT_FALSE(h.app.world.particles[0].held) << "no drag: nothing stays held";
  }
}

TEST(FramePasses, ClockRunsWholeStepsAndNothingWhilePausedOrStopped) {
  HeadlessApp h;
  paint_frame(h.app, "stone", {0.0f, 0.0f});
  // A budget no substep can exhaust: the count follows the accumulator alone. A capped
  // frame of 0.05 s holds 4 steps of 1/90 s.
  h.app.performance.physics_budget_ms = 10000.0f;
  EXPECT_EQ(h.frame(0.05f).substeps, 4u);
  EXPECT_NEAR(h.app.physics_accumulator, 0.05f - 4.0f / 90.0f, 1e-6f);

  const std::vector<Particle> before = h.app.world.particles;
  h.app.world.paused = true;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h.frame(0.05f).substeps, 0u);
  EXPECT_EQ(h.app.physics_accumulator, 0.0f);
  h.app.world.paused = false;
  h.app.world.time_scale = 0.0f;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h.frame(0.05f).substeps, 0u);
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(h.app.world.particles[i].position, before[i].position);
  }
}

TEST(FramePasses, HeldParticleKeepsItsPlaceThroughTheSubsteps) {
  HeadlessApp h;
  paint_frame(h.app, "sand", {0.0f, 6.0f});
  Particle& held = h.app.world.particles[0];
  held.held = true;
  const Vec2 at = held.position;
  for (int i = 0; i < 30; ++i) h.frame();
  EXPECT_EQ(h.app.world.particles[0].position, at);
  EXPECT_LT(h.app.world.particles[1].position.y, 5.0f) << "the others fall";
}

TEST(FramePasses, VoidBorderRemovalRebuildsTheBodiesAndDropsOwedTime) {
  HeadlessApp h;
  h.app.bounds.border_mode = BorderMode::void_border;
  paint_frame(h.app, "sand", {0.0f, 0.0f});
  const std::size_t n = h.app.world.particles.size();
  h.app.world.particles[2].position = {40.0f, 0.0f};
  h.app.physics_accumulator = 0.005f;
  h.app.frame_dt = 0.0f;
  post_step_passes(h.app);
  EXPECT_EQ(h.app.world.particles.size(), n - 1);
  EXPECT_EQ(h.particle_bodies(), n - 1);
  EXPECT_EQ(h.app.physics_accumulator, 0.0f);
}

TEST(FramePasses, PhaseChangeRewritesTheBodyInPlace) {
  HeadlessApp h;
  paint_frame(h.app, "water", {0.0f, 0.0f});
  const std::size_t n = h.app.world.particles.size();
  h.app.world.particles[0].temperature = -80.0f;
  h.app.phase_accumulator = 1.0f;  // a phase pass is due
  h.app.frame_dt = 0.0f;
  post_step_passes(h.app);
  const ParticleRegistry& reg = particle_registry();
  EXPECT_EQ(h.app.world.particles[0].kind, phase_target(reg, kind_index(reg, "water"), -80.0f));
  EXPECT_NE(h.app.world.particles[0].kind, "water");
  EXPECT_EQ(h.app.world.particles.size(), n);
  EXPECT_EQ(h.particle_bodies(), n);
}

}  // namespace
}  // namespace sorvane
