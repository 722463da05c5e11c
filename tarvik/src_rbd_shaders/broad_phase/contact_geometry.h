// Contact geometry of the narrow phase: shape queries (support point, support feature,
// point projection), the closed-form contacts of the immediate route (ball-ball,
// ball-shape either way, cuboid-cuboid) and the clipping of two support features into
// up to two contact points.
//
// Included inside a kernel module, after the module has declared
//   vec2 shape_vertex(uint slot)   // one slot of the shared vertex buffer
// which convex polygons read their vertices through. Everything here is a pure function
// of its arguments: a pose P12 is shape 2's pose in shape 1's frame, every result lies in
// shape 1's frame, and the normal points from shape 1 toward shape 2.
#ifndef TARVIK_CONTACT_GEOMETRY_H
#define TARVIK_CONTACT_GEOMETRY_H

// Word views of a GpuShape: its twelve 4-byte words as three vec4 (w0..w3, w4..w7,
// w8..w11); the tag sits as u32 bits in w3.
uint shape_tag(GpuShape s) { return floatBitsToUint(s.a.w); }
vec2 shape_p0(GpuShape s) { return vec2(s.a.x, s.a.y); }   // w0, w1
vec2 shape_p1(GpuShape s) { return vec2(s.b.x, s.b.y); }   // w4, w5
vec2 shape_p2(GpuShape s) { return vec2(s.c.x, s.c.y); }   // w8, w9
float capsule_radius(GpuShape s) { return s.b.w; }         // w7

// A 2-D rotation stored as a unit complex number (cos, sin).
vec2 rot_apply(vec2 r, vec2 v) {
  PRECISE vec2 o = vec2(r.x * v.x - r.y * v.y, r.y * v.x + r.x * v.y);
  return o;
}
vec2 rot_apply_inv(vec2 r, vec2 v) {
  PRECISE vec2 o = vec2(r.x * v.x + r.y * v.y, r.x * v.y - r.y * v.x);
  return o;
}
float cross2(vec2 a, vec2 b) {
  PRECISE float o = a.x * b.y - a.y * b.x;
  return o;
}
float dot2(vec2 a, vec2 b) {
  PRECISE float o = a.x * b.x + a.y * b.y;
  return o;
}
float len2(vec2 v) {
  PRECISE float o = sqrt(v.x * v.x + v.y * v.y);
  return o;
}

// |h| with the sign bit of x, so -0.0 counts as negative.
float copysign_f(float h, float x) {
  return uintBitsToFloat((floatBitsToUint(h) & 0x7fffffffu) | (floatBitsToUint(x) & 0x80000000u));
}

// Up to two vertices of one shape in its own frame; unused slots hold (0, 0).
struct Feature {
  vec2 v0;
  vec2 v1;
  uint count;
};

// One computed contact point in shape 1's frame.
struct ContactPt {
  vec2 point;
  float dist;
};

// The first 48 bytes of a manifold as the geometry routines produce them.
struct Contact {
  ContactPt p0;
  ContactPt p1;
  vec2 normal;
  uint count;
};

Contact no_contact() {
  Contact c;
  c.p0 = ContactPt(vec2(0.0f), 0.0f);
  c.p1 = ContactPt(vec2(0.0f), 0.0f);
  c.normal = vec2(0.0f);
  c.count = 0u;
  return c;
}

void contact_push(INOUT(Contact) c, vec2 point, float dist) {
  if (c.count == 0u) {
    c.p0 = ContactPt(point, dist);
  } else {
    c.p1 = ContactPt(point, dist);
  }
  c.count += 1u;
}

vec2 shape_support_point(GpuShape s, vec2 d) {
  uint tag = shape_tag(s);
  if (tag == SHAPE_BALL) {
    PRECISE vec2 o = d * (s.a.x / len2(d));
    return o;
  }
  if (tag == SHAPE_CUBOID) {
    return vec2(copysign_f(s.a.x, d.x), copysign_f(s.a.y, d.y));
  }
  if (tag == SHAPE_CAPSULE) {
    vec2 a = shape_p0(s);
    vec2 b = shape_p1(s);
    float r = capsule_radius(s);
    vec2 e = dot2(b - a, d) >= 0.0f ? b : a;
    if (!(r == 0.0f)) {  // a NaN radius rounds too
      float l = len2(d);
      vec2 u = l == 0.0f ? vec2(0.0f, 1.0f) : d / l;
      PRECISE vec2 o = e + r * u;
      return o;
    }
    return e;
  }
  if (tag == SHAPE_CONVEX_POLYGON) {
    uint first = floatBitsToUint(s.a.x);
    uint end = floatBitsToUint(s.a.y);
    float best = -1e18f;
    vec2 best_v = vec2(0.0f);
    for (uint i = first; i < end; ++i) {
      vec2 v = shape_vertex(i);
      float k = dot2(v, d);
      if (k > best) {
        best = k;
        best_v = v;
      }
    }
    return best_v;
  }
  if (tag == SHAPE_TRIANGLE) {
    vec2 a = shape_p0(s);
    vec2 b = shape_p1(s);
    vec2 c = shape_p2(s);
    float ad = dot2(a, d);
    float bd = dot2(b, d);
    float cd = dot2(c, d);
    if (ad > bd) return ad > cd ? a : c;
    return bd > cd ? b : c;
  }
  return vec2(0.0f);
}

// The face of a cuboid (half extents h) facing d. Kept apart from the general feature
// query so that the immediate route never touches the polygon vertex buffer.
Feature cuboid_support_feature(vec2 h, vec2 d) {
  Feature f;
  if (abs(d.x) <= abs(d.y)) {
    float y = copysign_f(h.y, d.y);
    f.v0 = vec2(h.x, y);
    f.v1 = vec2(-h.x, y);
  } else {
    float x = copysign_f(h.x, d.x);
    f.v0 = vec2(x, h.y);
    f.v1 = vec2(x, -h.y);
  }
  f.count = 2u;
  return f;
}

Feature shape_support_feature(GpuShape s, vec2 d) {
  Feature f;
  f.v0 = vec2(0.0f);
  f.v1 = vec2(0.0f);
  f.count = 0u;
  uint tag = shape_tag(s);
  if (tag == SHAPE_CUBOID) {
    f = cuboid_support_feature(shape_p0(s), d);
  } else if (tag == SHAPE_CAPSULE) {
    vec2 a = shape_p0(s);
    vec2 b = shape_p1(s);
    float r = capsule_radius(s);
    float k = dot2(b - a, d);
    if (r == 0.0f || abs(k) <= 1e-6f) {
      f.v0 = a;
      f.v1 = b;
      f.count = 2u;
    } else {
      PRECISE vec2 v = (k >= 0.0f ? b : a) + d * (r / len2(d));
      f.v0 = v;
      f.count = 1u;
    }
  } else if (tag == SHAPE_CONVEX_POLYGON) {
    uint first = floatBitsToUint(s.a.x);
    uint end = floatBitsToUint(s.a.y);
    uint n = end > first ? end - first : 0u;
    float best = -1e18f;
    for (uint i = 0u; i < n; ++i) {
      vec2 p = shape_vertex(first + i);
      vec2 q = shape_vertex(first + (i + 1u) % n);
      vec2 e = q - p;
      float l = len2(e);
      if (l == 0.0f) continue;
      float k = dot2(vec2(e.y, -e.x) / l, d);
      if (k > best) {
        best = k;
        f.v0 = p;
        f.v1 = q;
        f.count = 2u;
      }
    }
  } else if (tag == SHAPE_TRIANGLE) {
    vec2 a = shape_p0(s);
    vec2 b = shape_p1(s);
    vec2 c = shape_p2(s);
    vec2 ab = b - a;
    vec2 bc = c - b;
    vec2 ca = a - c;
    float kab = dot2(d, vec2(ab.y, -ab.x));
    float kbc = dot2(d, vec2(bc.y, -bc.x));
    float kca = dot2(d, vec2(ca.y, -ca.x));
    f.count = 2u;
    if (kab > kbc) {
      if (kab > kca) {
        f.v0 = a;
        f.v1 = b;
      } else {
        f.v0 = c;
        f.v1 = a;
      }
    } else if (kbc > kca) {
      f.v0 = b;
      f.v1 = c;
    } else {
      f.v0 = c;
      f.v1 = a;
    }
  }
  return f;
}

// Closest point q of the shape's surface to p, and whether p lies inside. Tags other
// than ball, cuboid and capsule project a point onto itself.
vec2 project_point_on_shape(GpuShape s, vec2 p, OUT(bool) inside) {
  uint tag = shape_tag(s);
  if (tag == SHAPE_BALL) {
    float r = s.a.x;
    PRECISE float pp = p.x * p.x + p.y * p.y;
    inside = pp <= r * r;
    PRECISE vec2 q = p * (r / len2(p));
    return q;
  }
  if (tag == SHAPE_CUBOID) {
    vec2 h = shape_p0(s);
    vec2 shift = max(-h - p, vec2(0.0f)) - max(p - h, vec2(0.0f));
    if (shift.x != 0.0f || shift.y != 0.0f) {
      inside = false;
      return p + shift;
    }
    inside = true;
    vec2 sg = vec2(copysign_f(1.0f, p.x), copysign_f(1.0f, p.y));
    PRECISE vec2 depth = vec2(h.x - sg.x * p.x, h.y - sg.y * p.y);
    if (depth.x <= depth.y) return p + vec2(depth.x * sg.x, 0.0f);
    return p + vec2(0.0f, depth.y * sg.y);
  }
  if (tag == SHAPE_CAPSULE) {
    vec2 a = shape_p0(s);
    vec2 b = shape_p1(s);
    float r = capsule_radius(s);
    vec2 ab = b - a;
    float t = dot2(ab, p - a);
    float abab = dot2(ab, ab);
    vec2 c;
    if (t <= 0.0f) {
      c = a;
    } else if (t >= abab) {
      c = b;
    } else {
      PRECISE vec2 cc = a + ab * (t / abab);
      c = cc;
    }
    vec2 v = p - c;
    float k = len2(v);
    if (k > 0.0f) {
      inside = k <= r;
      PRECISE vec2 q = c + v * (r / k);
      return q;
    }
    inside = true;
    PRECISE vec2 q = c + vec2(ab.y, -ab.x) * (r / len2(ab));
    return q;
  }
  inside = false;
  return p;
}

Contact ball_ball_contact(float r1, float r2, vec2 t12) {
  float k = len2(t12);
  vec2 n = k == 0.0f ? vec2(0.0f, 1.0f) : t12 / k;  // a NaN distance still divides
  Contact c = no_contact();
  PRECISE float dist = k - (r1 + r2);
  contact_push(c, n * r1, dist);
  c.normal = n;
  return c;
}

// Ball (radius r1) as shape 1 against a shape of tags 1 to 4 as shape 2.
Contact ball_shape_contact(float r1, GpuShape s2, vec2 rot12, vec2 t12) {
  vec2 p = -rot_apply_inv(rot12, t12);  // the ball centre in shape 2's frame
  bool inside;
  vec2 q = project_point_on_shape(s2, p, inside);
  vec2 v = p - q;
  float k = len2(v);
  vec2 u = k == 0.0f ? vec2(0.0f, 1.0f) : v / k;
  if (inside) {
    u = -u;
    k = -k;
  }
  vec2 n = -rot_apply(rot12, u);
  Contact c = no_contact();
  contact_push(c, n * r1, k - r1);
  c.normal = n;
  return c;
}

// A shape of tags 1 to 4 as shape 1 against a ball (radius r2) as shape 2.
Contact shape_ball_contact(GpuShape s1, float r2, vec2 t12) {
  bool inside;
  vec2 q = project_point_on_shape(s1, t12, inside);
  vec2 v = t12 - q;
  float k = len2(v);
  vec2 n = k == 0.0f ? vec2(0.0f, 1.0f) : v / k;
  if (inside) {
    n = -n;
    k = -k;
  }
  Contact c = no_contact();
  contact_push(c, q, k - r2);
  c.normal = n;
  return c;
}

// Clipping parameter num / den, 0 when den is 0.
float clip_param(float num, float den) { return den == 0.0f ? 0.0f : num / den; }

// Clips feature 1 (frame 1) against feature 2 (frame 2) along the tangent of n and keeps
// the pairs closer than max_dist. A one-vertex feature counts as a degenerate edge; a
// feature without vertices gives no point.
Contact feature_contact(vec2 rot12, vec2 t12, Feature f1, Feature f2, vec2 n, float max_dist) {
  Contact c = no_contact();
  c.normal = n;
  if (f1.count == 0u || f2.count == 0u) return c;
  vec2 a1 = f1.v0;
  vec2 b1 = f1.count == 1u ? f1.v0 : f1.v1;
  vec2 a2 = rot_apply(rot12, f2.v0) + t12;
  vec2 b2 = rot_apply(rot12, f2.count == 1u ? f2.v0 : f2.v1) + t12;
  vec2 tau = vec2(-n.y, n.x);
  float pa1 = dot2(a1, tau);
  float pb1 = dot2(b1, tau);
  float pa2 = dot2(a2, tau);
  float pb2 = dot2(b2, tau);
  if (pb1 < pa1) {
    vec2 t = a1;
    a1 = b1;
    b1 = t;
    float tp = pa1;
    pa1 = pb1;
    pb1 = tp;
  }
  if (pb2 < pa2) {
    vec2 t = a2;
    a2 = b2;
    b2 = t;
    float tp = pa2;
    pa2 = pb2;
    pb2 = tp;
  }
  float lo1 = pa1, hi1 = pb1, lo2 = pa2, hi2 = pb2;
  if (lo2 > hi1 || lo1 > hi2) return c;
  for (uint k = 0u; k < 2u; ++k) {
    vec2 p;
    vec2 q;
    if (k == 0u) {
      if (lo2 > lo1) {
        PRECISE vec2 pp = a1 + (b1 - a1) * clip_param(lo2 - lo1, hi1 - lo1);
        p = pp;
        q = a2;
      } else {
        p = a1;
        PRECISE vec2 qq = a2 + (b2 - a2) * clip_param(lo1 - lo2, hi2 - lo2);
        q = qq;
      }
    } else {
      if (hi2 < hi1) {
        PRECISE vec2 pp = a1 + (b1 - a1) * clip_param(hi2 - lo1, hi1 - lo1);
        p = pp;
        q = b2;
      } else {
        p = b1;
        PRECISE vec2 qq = a2 + (b2 - a2) * clip_param(hi1 - lo2, hi2 - lo2);
        q = qq;
      }
    }
    float dist = dot2(q - p, n);
    if (dist < max_dist) contact_push(c, p, dist);
  }
  return c;
}

// Separation of box b (half extents hb, pose rot/t in box a's frame) along box a's two
// face axes; returns the larger separation and its axis in box a's frame.
float cuboid_best_axis(vec2 ha, vec2 hb, vec2 rot, vec2 t, OUT(vec2) axis) {
  float best = -1e18f;
  axis = vec2(0.0f);
  float sx = t.x >= 0.0f ? 1.0f : -1.0f;
  vec2 sxp = vec2(copysign_f(hb.x, rot_apply_inv(rot, vec2(-sx, 0.0f)).x),
                  copysign_f(hb.y, rot_apply_inv(rot, vec2(-sx, 0.0f)).y));
  float sepx = sx * (rot_apply(rot, sxp) + t).x - ha.x;
  if (sepx > best) {
    best = sepx;
    axis = vec2(sx, 0.0f);
  }
  float sy = t.y >= 0.0f ? 1.0f : -1.0f;
  vec2 syp = vec2(copysign_f(hb.x, rot_apply_inv(rot, vec2(0.0f, -sy)).x),
                  copysign_f(hb.y, rot_apply_inv(rot, vec2(0.0f, -sy)).y));
  float sepy = sy * (rot_apply(rot, syp) + t).y - ha.y;
  if (sepy > best) {
    best = sepy;
    axis = vec2(0.0f, sy);
  }
  return best;
}

Contact cuboid_cuboid_contact(GpuShape s1, GpuShape s2, vec2 rot12, vec2 t12, float prediction) {
  vec2 h1 = shape_p0(s1);
  vec2 h2 = shape_p0(s2);
  vec2 axis1;
  float best1 = cuboid_best_axis(h1, h2, rot12, t12, axis1);
  if (best1 > prediction) return no_contact();
  vec2 rot21 = vec2(rot12.x, -rot12.y);
  vec2 t21 = -rot_apply_inv(rot12, t12);
  vec2 axis2;
  float best2 = cuboid_best_axis(h2, h1, rot21, t21, axis2);
  if (best2 > prediction) return no_contact();
  vec2 n = best2 > best1 ? rot_apply(rot12, -axis2) : axis1;
  Feature f1 = cuboid_support_feature(h1, n);
  Feature f2 = cuboid_support_feature(h2, rot_apply_inv(rot12, -n));
  return feature_contact(rot12, t12, f1, f2, n, prediction);
}

#endif
