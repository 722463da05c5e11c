// Building and walking the gravity quadtree.
#include "simulation/gravity_tree.h"

#include <algorithm>
#include <cmath>

#include "simulation/particle.h"

namespace sorvane {

namespace {

constexpr uint32_t DEPTH_LIMIT = 23;
// With the smallest root, half size 16, this stops the splitting after 21 halvings (about 7.6e-6);
// under wider roots the depth limit can come first.
constexpr float SMALLEST_SPLIT = 0.00001f;

// Bit 0 is the greater x side, bit 1 the greater y side, ties going to the greater; insert must
// list its child centres in this order.
uint32_t quadrant(Vec2 x, Vec2 centre) {
  return 2u * (x.y >= centre.y ? 1u : 0u) + (x.x >= centre.x ? 1u : 0u);
}

bool takes_part(const Particle& p) {
  // Non-finite particles stay out like held ones: a NaN would otherwise poison the mass
  // centres of every node above it and with them the whole world's gravity.
  return !p.held && std::isfinite(p.position.x) && std::isfinite(p.position.y);
}

Vec2 pull(Vec2 delta, float mass, float base, float p) {
  return delta * (mass * GRAVITY_CONSTANT / std::pow(base, p));
}

}  // namespace

// pull multiplies by the whole delta and raises a squared distance, hence one more, then half:
// falloff 2 gives 1.5, and d / (d*d)^1.5 is 1/(d*d). NaN is replaced first because clamp would let
// it through.
float gravity_exponent(float falloff) {
  if (std::isnan(falloff)) falloff = 2.0f;
  return (std::clamp(falloff, 0.5f, 3.0f) + 1.0f) / 2.0f;
}

bool reset_gravity_root(GravityTree& t, std::span<const Particle> particles) {
  t.nodes.clear();
  float extent = 12.0f;
  bool any = false;
  for (const Particle& p : particles) {
    if (!takes_part(p)) continue;
    any = true;
    extent = std::max(extent, std::max(std::fabs(p.position.x), std::fabs(p.position.y)));
  }
  if (!any) return false;
  float half = 1.0f;
  // The root is centred on the origin with a power of two as half size: a farthest coordinate of
  // 40 becomes 42, then 64.
  extent += 2.0f;
  while (extent > half) half *= 2.0f;
  GravityNode root;
  root.half_size = half;
  t.nodes.push_back(root);
  return true;
}

bool gravity_takes_part(const Particle& p) { return takes_part(p); }

// Adds the particle's mass to each node on its way down. The new particle descends by the loop; a
// displaced resident takes one nested call.
void insert(GravityTree& t, uint64_t node, uint64_t particle, std::span<const Particle> particles,
            std::span<const float> masses, uint32_t depth) {
  const Vec2 x = particles[particle].position;
  const float m = masses[particle];
  uint64_t n = node;
  uint32_t k = depth;
  for (;;) {
    {
      GravityNode& g = t.nodes[n];
      if (g.total_mass != 0.0f || std::isnan(g.total_mass)) {
        g.mass_centre = (g.mass_centre * g.total_mass + x * m) / (g.total_mass + m);
      } else {
        g.mass_centre = x;
      }
      g.total_mass += m;
      if (!g.internal) {
        if (!g.has_particle) {
          g.has_particle = true;
          g.particle_index = particle;
          return;
        }
        // Two particles at one spot would share a quadrant at each split, so splitting ends here;
        // the leaf keeps their joint mass but names neither.
        if (k > DEPTH_LIMIT || g.half_size <= SMALLEST_SPLIT) {
          g.has_particle = false;
          return;
        }
      }
    }
    // Nodes are indexed afresh from here, since push_back may move the array and leave a reference
    // dangling.
    if (!t.nodes[n].internal) {
      uint64_t resident = t.nodes[n].particle_index;
      t.nodes[n].has_particle = false;
      float h = t.nodes[n].half_size / 2.0f;
      Vec2 c = t.nodes[n].centre;
      const Vec2 centres[4] = {{c.x - h, c.y - h}, {c.x + h, c.y - h},
                               {c.x - h, c.y + h}, {c.x + h, c.y + h}};
      for (int q = 0; q < 4; ++q) {
        GravityNode child;
        child.centre = centres[q];
        child.half_size = h;
        t.nodes[n].children[q] = {true, t.nodes.size()};
        t.nodes.push_back(child);
      }
      t.nodes[n].internal = true;
      uint64_t to = t.nodes[n].children[quadrant(particles[resident].position, c)].node;
      // The resident's mass is already in this node, so it enters one level down, in a fresh empty
      // child, where the call returns at once.
      insert(t, to, resident, particles, masses, k + 1);
    }
    n = t.nodes[n].children[quadrant(x, t.nodes[n].centre)].node;
    ++k;
  }
}

// One evaluation serves both sides: b receives the opposite of a's force. Forces gather in the
// nodes until push_down hands them out.
void gravity_direct_pair(std::span<GravityNode> nodes, uint64_t a, uint64_t b, float p) {
  GravityNode& na = nodes[a];
  GravityNode& nb = nodes[b];
  Vec2 delta = nb.mass_centre - na.mass_centre;
  float q = length_squared(delta);
  if (q <= 1e-6f) return;
  Vec2 acc = nb.total_mass <= 0.0f ? Vec2{0.0f, 0.0f}
                                   : pull(delta, nb.total_mass, q + GRAVITY_SOFTENING, p);
  Vec2 f = acc * na.total_mass;
  na.force += f;
  nb.force -= f;
}

void interact(GravityTree& t, uint64_t a, uint64_t b, float p) {
  if (a == b) {
    if (!t.nodes[a].internal) return;
    for (int i = 0; i < 4; ++i) {
      GravityChild ci = t.nodes[a].children[i];
      if (!ci.present) continue;
      interact(t, ci.node, ci.node, p);
      for (int j = i + 1; j < 4; ++j) {
        GravityChild cj = t.nodes[a].children[j];
        if (cj.present) interact(t, ci.node, cj.node, p);
      }
    }
    return;
  }
  const GravityNode& na = t.nodes[a];
  const GravityNode& nb = t.nodes[b];
  if (na.total_mass <= 0.0f || nb.total_mass <= 0.0f) return;
  if (!na.internal && !nb.internal) {
    gravity_direct_pair(t.nodes, a, b, p);
    return;
  }
  float d2 = length_squared(nb.mass_centre - na.mass_centre);
  float theta = t.opening_angle;
  float span = 2.0f * (na.half_size + nb.half_size);
  // Squared form of span / distance < opening angle: at 0.62, two nodes of half size 1 have span 4
  // and act as points beyond about 6.44.
  if (d2 > 1e-6f && theta * theta * (d2 + GRAVITY_SOFTENING) > span * span) {
    gravity_direct_pair(t.nodes, a, b, p);
    return;
  }
  // Opens the larger node, or the only internal one; two leaves were settled above.
  if (!nb.internal || (na.internal && na.half_size >= nb.half_size)) {
    for (int i = 0; i < 4; ++i) {
      GravityChild c = t.nodes[a].children[i];
      if (c.present) interact(t, c.node, b, p);
    }
  } else {
    for (int i = 0; i < 4; ++i) {
      GravityChild c = t.nodes[b].children[i];
      if (c.present) interact(t, a, c.node, p);
    }
  }
}

// Expects the node forces from interact. A child gets its share by mass, a quarter for mass 1 in
// 4, and a leaf divides by its own mass, so output holds accelerations.
void push_down(const GravityTree& t, uint64_t node, Vec2 incoming, std::span<Vec2> output) {
  const GravityNode& n = t.nodes[node];
  if (n.total_mass <= 0.0f) return;
  Vec2 total = incoming + n.force;
  if (n.internal) {
    for (const GravityChild& c : n.children) {
      if (!c.present) continue;
      float m = t.nodes[c.node].total_mass;
      if (m > 0.0f) push_down(t, c.node, total * (m / n.total_mass), output);
    }
  } else if (n.has_particle && n.particle_index < output.size()) {
    output[n.particle_index] = total / n.total_mass;
  }
}

// Gives an acceleration, since the receiving particle's mass never enters.
Vec2 force_at(const GravityTree& t, uint64_t node, uint64_t particle, Vec2 x,
              const WorldBounds& bounds, float p) {
  const GravityNode& n = t.nodes[node];
  if (n.total_mass <= 0.0f) return {0.0f, 0.0f};
  Vec2 delta = n.mass_centre - x;
  if (wraps(bounds)) {
    delta = {fold_delta(delta.x, wrap_period_x(bounds)), fold_delta(delta.y, wrap_period_y(bounds))};
  }
  float d2 = length_squared(delta);
  if (n.internal) {
    // A node around the particle may count its own mass, so it is opened however far its mass
    // centre lies.
    bool inside = std::fabs(x.x - n.centre.x) <= n.half_size &&
                  std::fabs(x.y - n.centre.y) <= n.half_size;
    float theta = t.opening_angle;
    float span = 2.0f * n.half_size;
    if (inside || d2 <= 1e-6f || theta * theta * (d2 + GRAVITY_SOFTENING) <= span * span) {
      Vec2 sum{0.0f, 0.0f};
      for (const GravityChild& c : n.children) {
        if (c.present) sum += force_at(t, c.node, particle, x, bounds, p);
      }
      return sum;
    }
  } else if (!n.has_particle || n.particle_index == particle) {
    return {0.0f, 0.0f};
  }
  if (d2 <= 1e-6f) return {0.0f, 0.0f};
  return pull(delta, n.total_mass, d2 + GRAVITY_SOFTENING, p);
}

}  // namespace sorvane
