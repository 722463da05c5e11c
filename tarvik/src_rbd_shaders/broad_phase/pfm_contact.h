// Penetration search and polygonal contact of the narrow phase's deferred route.
//
// Two convex cores (GpuShape of tags 1, 2 with radius 0, 3, 4, 7, 8) plus border radii
// that round them. pfm_penetration runs a GJK distance stage and, when the cores
// overlap, an EPA stage over the configuration-space obstacle; pfm_pfm_contact clips
// the cores' support features along the found normal and applies the border radii.
// Every working set is a fixed array of at most 32 entries and every loop is capped, so
// an invocation's memory and time stay bounded on the GPU and nothing allocates.
//
// Included after contact_geometry.h, inside a kernel module.
#ifndef TARVIK_PFM_CONTACT_H
#define TARVIK_PFM_CONTACT_H

const uint PFM_MAX_VERTS = 32u;
const uint PFM_MAX_FACES = 32u;
const uint PFM_MAX_ITERS = 100u;

// A point of the difference set: w = s1 - s2, with s1 on core 1 and s2 on core 2, both
// in frame 1.
struct DiffPt {
  vec2 w;
  vec2 s1;
  vec2 s2;
};

// The GJK simplex holds only the vertices that carry the origin's projection, in order,
// with their barycentric weights.
struct Simplex {
  DiffPt p[3];
  float lambda[3];
  uint count;
  vec2 proj;
};

struct PfmFace {
  uint i0;
  uint i1;
  vec2 normal;
  vec2 proj;
  float l0;
  float l1;
  bool valid;
  bool deleted;
};

// Result of the penetration search: closest points on both cores and the normal.
struct Penetration {
  vec2 p1;
  vec2 p2;
  vec2 n;
  bool found;
};

DiffPt pfm_cso(GpuShape c1, GpuShape c2, vec2 rot12, vec2 t12, vec2 d) {
  DiffPt r;
  r.s1 = shape_support_point(c1, d);
  r.s2 = rot_apply(rot12, shape_support_point(c2, rot_apply_inv(rot12, -d))) + t12;
  r.w = r.s1 - r.s2;
  return r;
}

Penetration pen_none() { return Penetration(vec2(0.0f), vec2(0.0f), vec2(0.0f), false); }

Penetration simplex_closest(Simplex s, vec2 n) {
  PRECISE vec2 p1 = vec2(0.0f);
  PRECISE vec2 p2 = vec2(0.0f);
  for (uint i = 0u; i < s.count; ++i) {
    p1 += s.p[i].s1 * s.lambda[i];
    p2 += s.p[i].s2 * s.lambda[i];
  }
  return Penetration(p1, p2, n, true);
}

void simplex_keep1(INOUT(Simplex) s, uint a) {
  s.p[0] = s.p[a];
  s.lambda[0] = 1.0f;
  s.count = 1u;
  s.proj = s.p[0].w;
}

void simplex_keep2(INOUT(Simplex) s, uint a, uint b, float t) {
  DiffPt pa = s.p[a];
  DiffPt pb = s.p[b];
  s.p[0] = pa;
  s.p[1] = pb;
  s.lambda[0] = 1.0f - t;
  s.lambda[1] = t;
  s.count = 2u;
  PRECISE vec2 q = pa.w + (pb.w - pa.w) * t;
  s.proj = q;
}

// Projects the origin onto the simplex and keeps only the vertices carrying it.
void simplex_reduce(INOUT(Simplex) s) {
  if (s.count == 1u) {
    s.lambda[0] = 1.0f;
    s.proj = s.p[0].w;
    return;
  }
  if (s.count == 2u) {
    vec2 a = s.p[0].w;
    vec2 ab = s.p[1].w - a;
    float t = dot2(ab, -a);
    float abab = dot2(ab, ab);
    if (t <= 0.0f) {
      simplex_keep1(s, 0u);
    } else if (t >= abab) {
      simplex_keep1(s, 1u);
    } else {
      simplex_keep2(s, 0u, 1u, t / abab);
    }
    return;
  }
  vec2 a = s.p[0].w;
  vec2 b = s.p[1].w;
  vec2 c = s.p[2].w;
  vec2 ab = b - a;
  vec2 ac = c - a;
  vec2 bc = c - b;
  vec2 ao = -a;
  vec2 bo = -b;
  vec2 co = -c;
  float d1 = dot2(ab, ao);
  float d2 = dot2(ac, ao);
  float d3 = dot2(ab, bo);
  float d4 = dot2(ac, bo);
  float d5 = dot2(ab, co);
  float d6 = dot2(ac, co);
  float o = cross2(ab, ac);
  if (d1 <= 0.0f && d2 <= 0.0f) {
    simplex_keep1(s, 0u);
  } else if (d3 >= 0.0f && d4 <= d3) {
    simplex_keep1(s, 1u);
  } else if (d6 >= 0.0f && d5 <= d6) {
    simplex_keep1(s, 2u);
  } else if (o * cross2(ab, ao) < 0.0f && d1 >= 0.0f && d3 <= 0.0f) {
    simplex_keep2(s, 0u, 1u, d1 / dot2(ab, ab));
  } else if (-o * cross2(ac, co) < 0.0f && d2 >= 0.0f && d6 <= 0.0f) {
    simplex_keep2(s, 0u, 2u, d2 / dot2(ac, ac));
  } else if (o * cross2(bc, bo) < 0.0f && d4 - d3 >= 0.0f && d5 - d6 >= 0.0f) {
    simplex_keep2(s, 1u, 2u, dot2(bc, bo) / dot2(bc, bc));
  } else {
    // the origin is inside: barycentric weights of the origin
    s.lambda[0] = cross2(b, c) / o;
    s.lambda[1] = cross2(c, a) / o;
    s.lambda[2] = cross2(a, b) / o;
    s.proj = vec2(0.0f);
  }
}

// Edge (i0, i1) of the polytope: outward normal, projection of the origin and its
// weights. A normal of (0, 0) marks the face deleted.
PfmFace pfm_make_face(DiffPt v0, DiffPt v1, uint i0, uint i1) {
  PfmFace f;
  f.i0 = i0;
  f.i1 = i1;
  vec2 a = v0.w;
  vec2 d = v1.w - a;
  float dd = dot2(d, d);
  f.valid = false;
  f.proj = vec2(0.0f);
  f.l0 = 0.0f;
  f.l1 = 0.0f;
  if (dd != 0.0f) {
    float t = dot2(d, -a);
    if (!(t < -1e-6f || t > dd + 1e-6f)) {
      float u = t / dd;
      PRECISE vec2 q = a + d * u;
      f.proj = q;
      f.l0 = 1.0f - u;
      f.l1 = u;
      f.valid = true;
    }
  }
  float l = len2(d);
  f.normal = l > 1e-7f ? vec2(d.y, -d.x) / l : vec2(0.0f);
  f.deleted = f.normal.x == 0.0f && f.normal.y == 0.0f;
  return f;
}

Penetration pfm_face_result(DiffPt v0, DiffPt v1, PfmFace f) {
  PRECISE vec2 p1 = v0.s1 * f.l0 + v1.s1 * f.l1;
  PRECISE vec2 p2 = v0.s2 * f.l0 + v1.s2 * f.l1;
  return Penetration(p1, p2, f.normal, true);
}

// Two passes that turn a direction until it no longer improves the support of each
// core relative to the one vertex of the simplex.
Penetration pfm_vertex_vertex(GpuShape c1, GpuShape c2, vec2 rot12, vec2 t12, DiffPt v) {
  vec2 n = vec2(0.0f, 1.0f);
  for (uint it = 0u; it < PFM_MAX_ITERS; ++it) {
    vec2 sp = shape_support_point(c1, n) - v.s1;
    float l = len2(sp);
    if (l <= 1e-5f) break;
    vec2 u = sp / l;
    if (dot2(n, u) < 1e-5f) break;
    n = vec2(-u.y, u.x);
  }
  for (uint it = 0u; it < PFM_MAX_ITERS; ++it) {
    vec2 sp = (rot_apply(rot12, shape_support_point(c2, rot_apply_inv(rot12, -n))) + t12) - v.s2;
    float l = len2(sp);
    if (l <= 1e-5f) break;
    vec2 u = sp / l;
    if (dot2(-n, u) < 1e-5f) break;
    n = vec2(-u.y, u.x);
  }
  return Penetration(vec2(0.0f), vec2(0.0f), n, true);
}

Penetration pfm_epa(GpuShape c1, GpuShape c2, vec2 rot12, vec2 t12, Simplex s) {
  if (s.count == 1u) return pfm_vertex_vertex(c1, c2, rot12, t12, s.p[0]);

  ARRAY(DiffPt, 32) verts;
  ARRAY(PfmFace, 32) faces;
  ARRAY(uint, 32) cand_face;
  ARRAY(float, 32) cand_key;
  uint nverts = s.count;
  uint nfaces = 0u;
  uint ncand = 0u;
  for (uint i = 0u; i < s.count; ++i) verts[i] = s.p[i];

  if (s.count == 2u) {
    for (uint k = 0u; k < 2u; ++k) {
      PfmFace f = pfm_make_face(verts[k], verts[1u - k], k, 1u - k);
      f.proj = vec2(0.0f);
      f.l0 = 1.0f;
      f.l1 = 0.0f;
      f.valid = true;
      float key = dot2(f.normal, verts[f.i0].w);
      if (key > 1e-6f) return pen_none();
      faces[nfaces] = f;
      cand_face[ncand] = nfaces;
      cand_key[ncand] = key;
      nfaces += 1u;
      ncand += 1u;
    }
  } else {
    if (cross2(verts[1].w - verts[0].w, verts[2].w - verts[0].w) < 0.0f) {
      DiffPt t = verts[1];
      verts[1] = verts[2];
      verts[2] = t;
    }
    for (uint k = 0u; k < 3u; ++k) {
      PfmFace f = pfm_make_face(verts[k], verts[(k + 1u) % 3u], k, (k + 1u) % 3u);
      faces[nfaces] = f;
      if (f.valid) {
        float key = -dot2(f.normal, verts[f.i0].w);
        if (key > 1e-6f) return pen_none();
        cand_face[ncand] = nfaces;
        cand_key[ncand] = key;
        ncand += 1u;
      }
      nfaces += 1u;
    }
    if (ncand == 0u) return pen_none();
  }

  uint best = cand_face[0];
  float best_key = cand_key[0];
  for (uint i = 1u; i < ncand; ++i) {
    if (cand_key[i] > best_key) {
      best_key = cand_key[i];
      best = cand_face[i];
    }
  }
  float upper = 1e20f;
  for (uint it = 0u; it < PFM_MAX_ITERS; ++it) {
    if (ncand == 0u) return pfm_face_result(verts[faces[best].i0], verts[faces[best].i1], faces[best]);
    uint pick = 0u;
    for (uint i = 1u; i < ncand; ++i) {
      if (cand_key[i] > cand_key[pick]) pick = i;
    }
    uint fi = cand_face[pick];
    float dcur = -cand_key[pick];
    ncand -= 1u;
    cand_face[pick] = cand_face[ncand];
    cand_key[pick] = cand_key[ncand];
    PfmFace face = faces[fi];
    if (face.deleted) continue;
    if (nverts == PFM_MAX_VERTS) return pen_none();
    uint nv = nverts;
    verts[nv] = pfm_cso(c1, c2, rot12, t12, face.normal);
    nverts += 1u;
    float wn = dot2(verts[nv].w, face.normal);
    if (wn < upper) {
      upper = wn;
      best = fi;
    }
    if (upper - dcur < 1e-5f) return pfm_face_result(verts[faces[best].i0], verts[faces[best].i1], faces[best]);
    for (uint k = 0u; k < 2u; ++k) {
      uint a = k == 0u ? face.i0 : nv;
      uint b = k == 0u ? nv : face.i1;
      PfmFace f = pfm_make_face(verts[a], verts[b], a, b);
      if (f.valid) {
        float dist = dot2(f.normal, f.proj);
        if (dist < dcur) return pfm_face_result(verts[f.i0], verts[f.i1], f);
        if (!f.deleted) {
          if (-dist > 1e-6f) return pen_none();
          if (ncand == PFM_MAX_FACES) return pen_none();
          cand_face[ncand] = nfaces;
          cand_key[ncand] = -dist;
          ncand += 1u;
        }
      }
      if (nfaces == PFM_MAX_FACES) return pen_none();
      faces[nfaces] = f;
      nfaces += 1u;
    }
  }
  return pfm_face_result(verts[faces[best].i0], verts[faces[best].i1], faces[best]);
}

// Closest points of two cores, or their penetration, with the normal from core 1
// toward core 2; no contact when the cores are farther apart than max_dist.
Penetration pfm_penetration(GpuShape c1, GpuShape c2, vec2 rot12, vec2 t12, float max_dist) {
  PRECISE float tt = t12.x * t12.x + t12.y * t12.y;
  vec2 d0 = tt > 1e-14f ? t12 / sqrt(tt) : vec2(1.0f, 0.0f);
  Simplex s;
  s.p[0] = pfm_cso(c1, c2, rot12, t12, d0);
  s.p[1] = s.p[0];
  s.p[2] = s.p[0];
  s.lambda[0] = 1.0f;
  s.lambda[1] = 0.0f;
  s.lambda[2] = 0.0f;
  s.count = 1u;
  s.proj = s.p[0].w;
  float m0 = len2(s.proj);
  if (m0 == 0.0f) return pfm_epa(c1, c2, rot12, t12, s);
  float old_max = 1e18f;
  vec2 old_dir = -s.proj / m0;
  for (uint it = 0u; it < PFM_MAX_ITERS; ++it) {
    float m = len2(s.proj);
    if (m <= 1e-6f) return pfm_epa(c1, c2, rot12, t12, s);
    vec2 dir = -s.proj / m;
    if (m >= old_max) return simplex_closest(s, old_dir);
    DiffPt w = pfm_cso(c1, c2, rot12, t12, dir);
    float low = -dot2(dir, w.w);
    if (low > max_dist) return pen_none();
    if (m - low <= 0.001f * m) return simplex_closest(s, dir);
    for (uint i = 0u; i < s.count; ++i) {
      vec2 e = w.w - s.p[i].w;
      if (dot2(e, e) < 1e-6f) return simplex_closest(s, dir);
    }
    s.p[s.count] = w;
    s.count += 1u;
    simplex_reduce(s);
    if (s.count == 3u) {
      if (low >= 1e-6f) return simplex_closest(s, dir);
      return pfm_epa(c1, c2, rot12, t12, s);
    }
    old_max = m;
    old_dir = dir;
  }
  return pen_none();
}

// Contact manifold of two rounded cores (frame of core 1).
Contact pfm_pfm_contact(GpuShape c1, float r1, GpuShape c2, float r2, vec2 rot12, vec2 t12,
                        float prediction) {
  float max_dist = prediction + r1 + r2;
  Penetration pen = pfm_penetration(c1, c2, rot12, t12, max_dist);
  if (!pen.found) return no_contact();
  vec2 n = pen.n;
  Feature f1 = shape_support_feature(c1, n);
  Feature f2 = shape_support_feature(c2, rot_apply_inv(rot12, -n));
  Contact c = feature_contact(rot12, t12, f1, f2, n, max_dist);
  if (c.count == 0u) contact_push(c, pen.p1, dot2(pen.p2 - pen.p1, n));
  c.normal = n;
  if (!(r1 == 0.0f) || !(r2 == 0.0f)) {  // a NaN radius counts as non-zero
    PRECISE float rr = r1 + r2;
    c.p0.point = c.p0.point + n * r1;
    c.p0.dist = c.p0.dist - rr;
    if (c.count == 2u) {
      c.p1.point = c.p1.point + n * r1;
      c.p1.dist = c.p1.dist - rr;
    }
  }
  return c;
}

#endif
