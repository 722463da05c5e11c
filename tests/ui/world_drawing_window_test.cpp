// Draws small known scenes into an offscreen target through the real GL paths and reads
// the pixels back: the world box, edge and grid, a particle's disc through the circle
// material and through the polygon fallback, bolts and light-ray paths, and the fallback
// taken (and reported once) when the material does not build.
#include <SFML/Graphics/Image.hpp>
#include <SFML/Graphics/RectangleShape.hpp>
#include <SFML/Graphics/RenderTexture.hpp>
#include <SFML/Graphics/Texture.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "particle_data/particle_registry.h"
#include "ui/particle_drawing.h"
#include "ui/world_view.h"

namespace sorvane {
namespace {

constexpr unsigned WIDTH = 160;
constexpr unsigned HEIGHT = 120;

struct Rgb {
  int r, g, b;
};

::testing::AssertionResult near_color(sf::Color got, Rgb want, int tolerance = 2) {
  if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
      std::abs(got.b - want.b) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got (" << int(got.r) << ", " << int(got.g) << ", "
                                       << int(got.b) << "), want (" << want.r << ", " << want.g
                                       << ", " << want.b << ")";
}

// Colour bytes of the world interior, the edge and the stone kind.
constexpr Rgb INTERIOR = {51, 53, 58};
constexpr Rgb EDGE = {127, 135, 147};
constexpr Rgb STONE = {158, 165, 178};

// An offscreen window-sized target; world drawing needs an X display (Xvfb in CI).
class WorldDrawing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Xvfb resets itself when its last client disconnects, and a connection opened during
    // that reset fails. The window library closes its connection whenever its last GL
    // resource goes, as it does between two tests here; one texture kept for the whole run
    // keeps the connection open.
    if (std::getenv("DISPLAY")) {
      static const sf::Texture* const keep_connection = new sf::Texture;
      (void)keep_connection;
    }
  }

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(target.create(WIDTH, HEIGHT));
    renderer = make_particle_renderer();
    // A 10 x 8 box at zoom 10: screen x 30..130, y 20..100; the origin at (80, 60).
    bounds.half_width = 5.0f;
    bounds.half_height = 4.0f;
  }

  sf::Image draw(std::span<const Particle> particles, bool grid,
                 std::span<const LightningBolt> bolts = {}, std::span<const RayPath> rays = {},
                 bool show_rays = false) {
    target.clear(sf::Color::Black);
    draw_world_view(target, camera, particles, bolts, rays, show_rays, bounds, gases_faded, false,
                    grid, renderer, settings);
    target.display();
    return target.getTexture().copyToImage();
  }

  static Particle stone(float x, float y, std::string_view kind = "stone") {
    Particle p;
    p.kind = kind;
    p.position = {x, y};
    p.temperature = 20.0f;
    return p;
  }

  sf::RenderTexture target;
  ParticleRenderer renderer;
  Camera camera{0.0f, 0.0f, 10.0f};
  WorldBounds bounds;
  ParticleDrawSettings settings;
  bool gases_faded = false;
};

TEST_F(WorldDrawing, DrawsBoxGridAndParticleDiscOnEitherPath) {
  // Stone of radius 4.4 px centred at screen (50, 40). Grid spacing 1.76: vertical lines
  // at screen x 80 (the axis), 97.6, 115.2, and 27.2 just outside the box.
  const std::vector<Particle> particles = {stone(-3.0f, 2.0f)};
  for (bool gpu : {true, false}) {
    SCOPED_TRACE(gpu ? "circle material" : "polygons");
    settings.gpu_rendering = gpu;
    const sf::Image image = draw(particles, true);
    if (gpu) {
      ASSERT_TRUE(renderer.circle_material.has_value()) << "the material must build here";
    }
    EXPECT_TRUE(near_color(image.getPixel(50, 40), STONE)) << "disc centre";
    EXPECT_TRUE(near_color(image.getPixel(52, 42), STONE)) << "inside the disc";
    EXPECT_TRUE(near_color(image.getPixel(70, 70), INTERIOR, 0)) << "open world";
    EXPECT_TRUE(near_color(image.getPixel(10, 10), {0, 0, 0}, 0)) << "outside the world";
    EXPECT_TRUE(near_color(image.getPixel(30, 70), EDGE, 0)) << "left edge";
    EXPECT_TRUE(near_color(image.getPixel(129, 70), EDGE, 0)) << "right edge, inside the box";
    // Grid lines brighten what is under them; the axis more than the others.
    const sf::Color axis = image.getPixel(80, 70);
    const sf::Color line = image.getPixel(115, 70);
    EXPECT_GT(line.r, INTERIOR.r + 8);
    EXPECT_GT(axis.r, line.r + 8);
    EXPECT_GT(image.getPixel(27, 70).r, 10) << "a line just outside the box";
    EXPECT_EQ(image.getPixel(27, 10).r, 0) << "which spans only the box's height";
  }
  const sf::Image plain = draw(particles, false);
  EXPECT_TRUE(near_color(plain.getPixel(80, 70), INTERIOR, 0)) << "no grid when it is off";
}

TEST_F(WorldDrawing, DrawsACircularWorldAsADiscWithItsEdge) {
  bounds.circular = true;  // radius min(5, 4) = 4: 40 px around (80, 60)
  const sf::Image image = draw({}, false);
  EXPECT_TRUE(near_color(image.getPixel(80, 60), INTERIOR, 0));
  EXPECT_TRUE(near_color(image.getPixel(80, 20), EDGE, 2)) << "top of the edge";
  EXPECT_TRUE(near_color(image.getPixel(45, 25), {0, 0, 0}, 0)) << "box corner outside the disc";
}

TEST_F(WorldDrawing, MaterialShadesHardEdgedDiscsWithTheirOutlineRing) {
  // Zoom 40, Fast detail (hard edges): stone of radius 17.6 px at screen (80, 60) with a
  // ring out to 19 px; a faded carbon dioxide disc (alpha 0.72 x 0.1) at (40, 60).
  bounds.infinite = true;
  camera.zoom = 40.0f;
  settings.render_detail = 0;
  gases_faded = true;
  const std::vector<Particle> particles = {stone(0.0f, 0.0f), stone(-1.0f, 0.0f, "co2")};
  const sf::Image image = draw(particles, false);
  ASSERT_TRUE(renderer.circle_material.has_value());
  EXPECT_TRUE(near_color(image.getPixel(96, 60), STONE)) << "inside the disc, 16.5 px out";
  // 0.42 of the outline grey over the interior, 18.5 px out.
  EXPECT_TRUE(near_color(image.getPixel(98, 60), {102, 106, 114})) << "outline ring";
  EXPECT_TRUE(near_color(image.getPixel(100, 60), INTERIOR, 0)) << "beyond the ring";
  EXPECT_TRUE(near_color(image.getPixel(40, 60), {58, 62, 67})) << "faded gas";
}

TEST_F(WorldDrawing, DrawsDiscsLargerThanTheLargestPointInFull) {
  // A stone disc 1.4 times as wide as the context's largest point, its centre 0.6 of that
  // width left of the pixel looked at: a point would stop 0.5 of it out, short of the pixel.
  bounds.infinite = true;
  (void)draw({}, false);
  ASSERT_TRUE(renderer.circle_material.has_value());
  const float largest = renderer.circle_material->max_point_size;
  const ParticleRegistry& registry = particle_registry();
  const float radius = registry.kinds[kind_index(registry, "stone")].size.visual_radius;
  camera.zoom = 0.7f * largest / radius;
  const std::vector<Particle> particles = {stone(-0.6f * largest / camera.zoom, 0.0f)};
  const sf::Image image = draw(particles, false);
  EXPECT_TRUE(near_color(image.getPixel(80, 60), STONE)) << "0.6 of the largest point out";
  EXPECT_TRUE(near_color(image.getPixel(80, 10), STONE)) << "and 50 px up";
}

TEST_F(WorldDrawing, DrawsBoltsUnderParticlesAndRayPathsOverThem) {
  bounds.infinite = true;
  LightningBolt bolt;
  bolt.points = {{-5.0f, -3.0f}, {5.0f, -3.0f}};  // screen y 90
  bolt.life = 0.15f;
  RayPath ray{-5.0f, -5.0f, 5.0f, -5.0f, 2.0f};  // screen y 110, alpha 0.8
  const std::vector<Particle> particles = {stone(-4.0f, -3.0f)};
  const std::vector<LightningBolt> bolts = {bolt};
  const std::vector<RayPath> rays = {ray};

  sf::Image shown = draw(particles, false, bolts, rays, true);
  EXPECT_TRUE(near_color(shown.getPixel(80, 90), {255, 255, 255}, 1)) << "bolt core";
  EXPECT_TRUE(near_color(shown.getPixel(40, 90), STONE)) << "particle over the bolt";
  // 0.8 of the ray colour over the interior.
  EXPECT_TRUE(near_color(shown.getPixel(80, 110), {214, 169, 87}, 3)) << "ray path";

  sf::Image hidden = draw(particles, false, bolts, rays, false);
  EXPECT_TRUE(near_color(hidden.getPixel(80, 110), INTERIOR, 0)) << "ray paths off";
}

TEST_F(WorldDrawing, LeavesTheWindowLibraryAbleToDrawAfterwards) {
  // The panels are drawn by the window library right after the world: the raw GL passes
  // must hand its state back intact, whichever disc path ran.
  const std::vector<Particle> particles = {stone(-3.0f, 2.0f)};
  for (bool gpu : {true, false}) {
    SCOPED_TRACE(gpu ? "circle material" : "polygons");
    settings.gpu_rendering = gpu;
    target.clear(sf::Color::Black);
    draw_world_view(target, camera, particles, {}, {}, false, bounds, false, false, true, renderer,
                    settings);
    sf::RectangleShape panel({20.0f, 10.0f});
    panel.setPosition(135.0f, 5.0f);
    panel.setFillColor(sf::Color(200, 30, 40));
    target.draw(panel);
    target.display();
    const sf::Image image = target.getTexture().copyToImage();
    EXPECT_TRUE(near_color(image.getPixel(140, 8), {200, 30, 40}, 0)) << "shape after the world";
    EXPECT_TRUE(near_color(image.getPixel(50, 40), STONE)) << "the world is still there";
  }
}

TEST_F(WorldDrawing, FallsBackToPolygonsAndSaysSoOnceWhenTheMaterialFails) {
  renderer.fragment_shader = "#version 100\nvoid main() { this is not glsl; }\n";
  const std::vector<Particle> particles = {stone(-3.0f, 2.0f)};
  ::testing::internal::CaptureStderr();
  const sf::Image first = draw(particles, false);
  const sf::Image second = draw(particles, false);
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::string prefix = "GPU particle material unavailable, using polygons: ";
  ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_GT(err.size(), prefix.size() + 1) << "the compiler's message follows";
  EXPECT_EQ(err.find(prefix, 1), std::string::npos) << "reported once: " << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_TRUE(renderer.material_tried);
  EXPECT_FALSE(renderer.circle_material.has_value());
  EXPECT_TRUE(near_color(first.getPixel(50, 40), STONE));
  EXPECT_TRUE(near_color(second.getPixel(50, 40), STONE));
}

TEST_F(WorldDrawing, BuildsTheMaterialOnlyOnceGpuRenderingIsOn) {
  settings.gpu_rendering = false;
  draw({}, false);
  EXPECT_FALSE(renderer.material_tried);
  settings.gpu_rendering = true;
  draw({}, false);
  EXPECT_TRUE(renderer.material_tried);
  EXPECT_TRUE(renderer.circle_material.has_value());
}

}  // namespace
}  // namespace sorvane
