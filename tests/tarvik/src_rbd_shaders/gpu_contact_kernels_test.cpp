// The deterministic contact kernels give the same bytes on the GPU (the software driver,
// through the compute layer and the embedded SPIR-V) as on the CPU back end: narrow-phase
// contacts (closed-form and polygonal), the contact plan, the solver's preparation,
// substep kernels and per-colour sweep, the serial sweep, the colouring reset and conflict
// mark, the warm-start transfer, and the joint kernels whose arithmetic is exact.
// Inputs come from small scenes stepped on the CPU with the contact rig.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "base/stop.h"
#include "compute/kernel_launch.h"
#include "compute/spirv_reflection.h"
#include "contact_rig.h"
#include "gpu_kernel_loader.h"
#include "kernels/embedded_kernel_dir.h"

namespace tarvik_test {
namespace {

namespace compute = sorvane::compute;

// One argument of a launch: a copy of its bytes, run once per back end.
struct Arg {
  // The set and binding select the kernel parameter; run_gpu matches both against the bindings
  // that the SPIR-V module declares.
  uint32_t set, binding;
  // Read by run_cpu alone. The GPU side takes the kind of a binding from the module through
  // binding_kind, so this flag has to agree with the kernel's own declaration.
  bool uniform;
  // Input and output at once: run_cpu binds this storage itself, and run_gpu copies the device
  // array back over it after the launch.
  std::vector<std::byte> bytes;
};
// Copies the raw bytes, so T must be trivially copyable and laid out as the kernel expects. Later
// writes by a kernel reach this copy and not the caller's vector.
template <class T>
Arg buf(uint32_t set, uint32_t binding, const std::vector<T>& v) {
  Arg a{set, binding, false, std::vector<std::byte>(v.size() * sizeof(T))};
  std::memcpy(a.bytes.data(), v.data(), a.bytes.size());
  return a;
}
// Binds one record or scalar. Callers pass false for uniform where the kernel takes the record as
// a storage buffer, as the contact plan does for the counts and the indirect arguments.
template <class T>
Arg one(uint32_t set, uint32_t binding, const T& record, bool uniform = true) {
  Arg a{set, binding, uniform, std::vector<std::byte>(sizeof(T))};
  std::memcpy(a.bytes.data(), &record, sizeof(T));
  return a;
}

// An output buffer of n records filled with a pattern no kernel writes.
template <class T>
std::vector<T> poisoned(std::size_t n) {
  std::vector<T> v(n);
  // Each 32-bit word becomes 0xA5A5A5A5. A record that the kernel skips keeps the pattern on both
  // sides, so a write made by just one back end shows up as a difference. The cast to void* keeps
  // compilers from warning about memset on a class type.
  std::memset(static_cast<void*>(v.data()), 0xA5, n * sizeof(T));
  return v;
}

// Changes args in place, so calling it again with the same vector continues from the earlier
// result. The fused sweep test relies on this to run one colour after another.
void run_cpu(const std::string& module, const std::string& entry, std::vector<Arg>& args,
             glm::uvec3 groups) {
  Launch l(module, entry);
  for (Arg& a : args) l.bind_bytes(a.set, a.binding, a.uniform, a.bytes.data(), a.bytes.size());
  sorvane::kl::run_workgroups(l.kernel, groups);
}

// Takes the path as "module::entry" and replaces the bytes in args with what the device holds
// afterwards. A failed ASSERT returns from this function only: args then still holds the inputs,
// and the caller carries on with its comparison.
void run_gpu(const std::string& path, std::vector<Arg>& args, glm::uvec3 groups) {
  const GpuKernel& k = gpu_kernel(path);
  const compute::Backend b = compute::gpu_backend(*gpu_context());
  // One mask serves every argument, so a buffer can be bound as storage or uniform, copied up and
  // read back without a case for each kind.
  const uint32_t usage = compute::kUsageStorage | compute::kUsageUniform | compute::kUsageCopySrc |
                         compute::kUsageCopyDst | compute::kUsageIndirect;
  std::vector<compute::DeviceArray> arrays;
  // The bound list stores pointers to elements of this vector. Without the reservation a later
  // push_back could move the elements and leave those pointers dangling.
  arrays.reserve(args.size());
  std::vector<compute::KernelArg> bound;
  for (Arg& a : args) {
    // The length is given in 4-byte words, so the byte size must be a multiple of 4: 75 indices of
    // 4 bytes are 300 bytes and become 75 words.
    arrays.push_back(compute::array_from(b, a.bytes.data(), 4, {uint32_t(a.bytes.size() / 4), 1, 1, 1}, usage));
    // Only bindings that the entry uses are passed, by the same test that gpu_kernel applies when
    // it builds the layout slots. An argument the entry ignores is still uploaded and read back,
    // but not bound.
    for (const sorvane::SpirvBinding& sb : k.module.bindings)
      if (sb.used_by_entry && sb.set == a.set && sb.binding == a.binding)
        bound.push_back({{a.set, a.binding, binding_kind(sb)}, &arrays.back()});
  }
  sorvane::Result<compute::ComputePass> pass = compute::begin_pass(b, "contact kernel test");
  ASSERT_TRUE(pass.ok()) << pass.error();
  sorvane::Status s = compute::launch(*pass, k.handle, compute::workgroups(groups.x, groups.y, groups.z), bound);
  ASSERT_TRUE(s.ok()) << s.error();
  s = compute::end_pass(*pass);
  ASSERT_TRUE(s.ok()) << s.error();
  // Read back once the pass has ended, in the order of args, so that arrays[i] belongs to args[i].
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::vector<std::byte> bytes = compute::array_read(arrays[i]);
    std::memcpy(args[i].bytes.data(), bytes.data(), args[i].bytes.size());
  }
}

// Runs the kernel on both back ends from the same inputs and expects every buffer to end
// with the same bytes.
void expect_same_on_gpu(const std::string& module, const std::string& entry, std::vector<Arg> args,
                        glm::uvec3 groups) {
  SCOPED_TRACE(module + "::" + entry);
  // Kept only to tell whether the CPU run changed something.
  const std::vector<Arg> before = args;
  // This copy has to be taken before run_cpu, which overwrites args; otherwise the GPU would start
  // from the CPU's results.
  std::vector<Arg> gpu = args;
  run_cpu(module, entry, args, groups);
  run_gpu(module + "::" + entry, gpu, groups);
  // Two back ends that both do nothing would agree trivially, so at least one buffer must differ
  // from its input after the CPU run. Each launch in these tests therefore needs inputs that make
  // its kernel write a new value.
  bool wrote = false;
  for (std::size_t i = 0; i < args.size(); ++i) wrote = wrote || args[i].bytes != before[i].bytes;
  EXPECT_TRUE(wrote) << "the inputs do not exercise the kernel";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::vector<std::byte>& c = args[i].bytes;
    const std::vector<std::byte>& g = gpu[i].bytes;
    // Compared as raw words and not as floats: 0.0 and -0.0 count as different, while two NaNs
    // with the same bits count as equal.
    for (std::size_t w = 0; w + 4 <= c.size(); w += 4) {
      if (std::memcmp(&c[w], &g[w], 4) != 0) {
        uint32_t cw, gw;
        std::memcpy(&cw, &c[w], 4);
        std::memcpy(&gw, &g[w], 4);
        // FAIL returns at the first differing word, so a launch reports one mismatch. Four times
        // the word index is the byte offset; dividing that by the record size gives the record and
        // the field.
        FAIL() << "binding " << args[i].set << "/" << args[i].binding << " word " << w / 4 << ": cpu 0x"
               << std::hex << cw << " gpu 0x" << gw;
      }
    }
  }
}

using GpuContactKernels = GpuKernelTest;

// A pile of balls with a few turned boxes on a floor, stepped a few times on the CPU so that
// the previous-step buffers hold real data.
ContactRig& scene() {
  // Built by the first test that asks for it and then shared. Launches made through buf and one
  // work on copies, so they leave the rig unchanged for the tests that follow.
  static std::unique_ptr<ContactRig> rig = [] {
    auto r = std::make_unique<ContactRig>();
    // The floor is added first and so is body 0, the one whose velocity is cleared below.
    r->add_body(cuboid(20.0f, 0.5f), pose(0.0f, -0.5f), 0.0f, 0.0f);
    for (int k = 0; k < 6; ++k) r->add_body(cuboid(0.4f, 0.3f), pose(-6.0f + 2.1f * k, 0.6f, 0.3f * k), 1.0f, 4.0f);
    // Adds 120 balls. A spacing of 0.88 is twice the radius, so neighbours in a row just touch.
    // Odd rows shift by 0.44 and rows are 0.77 apart, which puts the centres of diagonal
    // neighbours about 0.887 apart, a hair clear at the start.
    for (int row = 0; row < 5; ++row)
      for (int col = 0; col < 24; ++col)
        r->add_body(ball(0.44f), pose(-10.0f + col * 0.88f + (row % 2) * 0.44f, 1.6f + row * 0.77f), 1.0f, 10.0f);
    // Gives every body a sideways and downward start so that contacts form within the few steps.
    // The floor gets it too, which is why its entry is reset straight after.
    for (auto& v : r->vels) v.linear = {0.3f, -1.0f};
    r->vels[0] = GpuVelocity{};
    r->allocate(1024);
    for (int s = 0; s < 12; ++s) r->step();
    // After the full steps, one more is taken only as far as the warm start and colouring, with no
    // solve call. The tests thus find fresh constraints, lists and colours beside the data of the
    // step before.
    r->broad_phase();
    r->narrow_phase();
    r->prepare();
    r->warmstart_and_color();
    // Entry i holds the value i, from 0 up to and including color_slots().
    r->index_uniforms.resize(r->color_slots() + 1);
    std::iota(r->index_uniforms.begin(), r->index_uniforms.end(), 0u);
    return r;
  }();
  return *rig;
}

TEST_F(GpuContactKernels, NarrowPhaseClosedFormAndPlan) {
  ContactRig& r = scene();
  // With few pairs the one-group launch below would have no loop worth testing, so the test stops
  // unless there are more than 100.
  ASSERT_GT(r.counts.first, 100u);
  GpuStateCounts st = r.state();
  // One pair per invocation, and one workgroup whose invocations take several pairs each
  // (the CPU form's invocation 0 then runs every invocation's loop).
  for (uint32_t groups : {groups64(r.counts.first), 1u}) {
    // Names the group count in a failure message, since both launches use the same kernel and
    // inputs.
    SCOPED_TRACE(groups);
    // The manifolds start poisoned, so slots that receive no contact are compared as well.
    expect_same_on_gpu("broad_phase::narrow_phase", "gpu_narrow_phase_shape_shape",
                       {buf(0, 0, r.pairs), one(0, 1, r.counts), buf(0, 2, r.poses), buf(0, 3, r.shapes),
                        buf(0, 4, poisoned<GpuContactManifold>(r.manifolds.size())),
                        buf(0, 5, r.collider_body), buf(0, 6, r.materials),
                        one(0, 7, r.params)},
                       {groups, 1, 1});
  }
  // The pair count comes from the scene, while the deferred count of 37 is set by hand so that
  // this part of the plan has work whatever the scene produced.
  std::vector<uint32_t> pairs{r.pair_counter[0]}, deferred{37u}, sort{0u};
  // Bound three times as separate zeroed records, so each set of dispatch arguments has its own
  // copy to be written and compared.
  DispatchIndirectArgs none{};
  expect_same_on_gpu("broad_phase::narrow_phase", "gpu_contact_plan",
                     {buf(0, 0, pairs), buf(0, 1, deferred), one(0, 2, r.counts, false), buf(0, 3, sort),
                      one(0, 4, none, false), one(0, 5, none, false), one(0, 6, none, false), one(0, 7, st)},
                     {1, 1, 1});
}

TEST_F(GpuContactKernels, PolygonalContacts) {
  // Deferred items of every core kind, overlapping and near.
  std::vector<glm::vec2> vertices{{0, 0}, {-0.5f, -0.4f}, {0.6f, -0.3f}, {0.4f, 0.5f}, {-0.3f, 0.45f}};
  // The polygon starts at index 1 of the vertex list, so a back end that ignored the start index
  // would pick up the extra point at the origin.
  GpuShape poly = convex_polygon(1, 5);
  // The shape tag travels as raw bits in the fourth component of the first vector; the corners are
  // (0, 0), (1, 0) and (0.2, 1).
  GpuShape tri{{0, 0, 0, tag_bits(SHAPE_TRIANGLE)}, {1, 0, 0, 0}, {0.2f, 1, 0, 0}};
  // A capsule of radius zero is a bare segment. Rounding is given separately by the border radii
  // of each item.
  GpuShape seg = capsule({-1, 0}, {1, 0.1f}, 0.0f);
  // Both ends coincide, which reduces the core to a single point, the degenerate case for a
  // polygonal routine.
  GpuShape point = capsule({0, 0}, {0, 0}, 0.0f);
  GpuShape box = cuboid(0.5f, 0.25f);
  // The loops below refer to this order by number: 3 is the point and 2 is the segment.
  GpuShape cores[] = {poly, tri, seg, point, box};
  std::vector<GpuDeferredPair> items;
  for (int a = 0; a < 5; ++a)
    for (int b = 0; b < 5; ++b)
      for (int k = 0; k < 3; ++k) {
        // Five by five cores in three placements give 75 items, with each pair of kinds tried in
        // both orders.
        GpuDeferredPair d{};
        d.shape1 = cores[a];
        d.shape2 = cores[b];
        // The point gets a radius only as the first shape and the segment only as the second, so
        // rounded and sharp forms of both are covered.
        d.border_radius1 = a == 3 ? 0.3f : 0.0f;
        d.border_radius2 = b == 2 ? 0.4f : 0.0f;
        // As k grows the second shape moves away and turns: for a = 0 the offset goes from (-0.2,
        // 0.5) at angle 0 to (0.4, 0.9) at angle 1.4.
        d.pose12 = pose(0.3f * k - 0.2f, 0.5f + 0.2f * k, 0.7f * k + 0.1f * a);
        // Each item gets two colliders of its own: item 10 has 20 and 21. The body and material
        // arrays therefore need 2n entries.
        d.colliders = {uint32_t(2 * items.size()), uint32_t(2 * items.size() + 1)};
        items.push_back(d);
      }
  uint32_t n = uint32_t(items.size());
  std::vector<uint32_t> order(n), body(2 * n);
  // Identity tables: items are taken in the order they were made, and each collider is its own
  // body.
  std::iota(order.begin(), order.end(), 0u);
  std::iota(body.begin(), body.end(), 0u);
  std::vector<GpuColliderMaterial> materials(2 * n, GpuColliderMaterial{0.4f, 0.1f, 0, 0});
  std::vector<GpuContactManifold> manifolds(n + 3);
  // Describes 3 pairs ahead of the 75 deferred ones, 78 in total, and the manifold array is sized
  // to that total.
  GpuContactCounts counts{n + 3, 3, n};
  expect_same_on_gpu("broad_phase::narrow_phase", "gpu_narrow_phase_pfm_pfm",
                     {buf(0, 0, manifolds), buf(0, 1, items), buf(0, 2, order), one(0, 3, counts),
                      buf(0, 4, vertices), buf(0, 6, body), buf(0, 7, materials), one(0, 8, default_params())},
                     {groups64(n), 1, 1});
}

TEST_F(GpuContactKernels, SolverPreparation) {
  ContactRig& r = scene();
  GpuStateCounts st = r.state();
  uint32_t bodies = groups64(r.bodies());
  // Each launch in this test starts from the scene's buffers and not from the output of the launch
  // before it, so a mismatch in one kernel does not spread to the next.
  expect_same_on_gpu("dynamics::solver", "gpu_solver_cleanup",
                     {buf(0, 0, r.list_ends), buf(0, 1, r.solver_vels), buf(1, 0, r.vels),
                      buf(1, 1, r.world_mprops), one(1, 2, st)},
                     {bodies, 1, 1});
  expect_same_on_gpu("dynamics::solver", "gpu_init_solver_bodies",
                     {buf(0, 0, r.poses), buf(0, 1, r.local_mprops),
                      buf(0, 2, poisoned<GpuPose>(r.solver_poses.size())), one(0, 3, st)},
                     {bodies, 1, 1});
  expect_same_on_gpu("dynamics::solver", "gpu_solver_init_constraints",
                     {buf(0, 0, r.manifolds), buf(0, 1, r.constraints), buf(0, 2, r.builders),
                      one(0, 3, r.counts), buf(1, 0, r.poses), buf(1, 1, r.solver_poses), buf(1, 2, r.vels),
                      buf(1, 3, r.world_mprops), one(1, 4, r.params)},
                     {r.manifold_args.x, 1, 1});
  // Both entries share one binding layout, so a single argument list serves them.
  for (const char* entry : {"gpu_solver_update_constraints", "gpu_solver_refresh_rhs_wo_bias"})
    expect_same_on_gpu("dynamics::solver", entry,
                       {buf(0, 0, r.constraints), buf(0, 1, r.builders), one(0, 2, r.counts),
                        buf(1, 0, r.solver_poses), one(1, 1, r.params)},
                       {r.manifold_args.x, 1, 1});
}

TEST_F(GpuContactKernels, SolverSubstepKernels) {
  ContactRig& r = scene();
  GpuStateCounts st = r.state();
  uint32_t bodies = groups64(r.bodies());
  // Starts at zero, so increments the kernel computes show up as a change. The launch that applies
  // increments uses the scene's own array instead.
  std::vector<GpuVelocity> increments(r.bodies());
  expect_same_on_gpu("dynamics::solver", "gpu_init_solver_vels_inc",
                     {buf(0, 0, increments), buf(0, 1, r.world_mprops), one(0, 2, r.params), one(0, 3, st),
                      one(0, 4, r.gravity)},
                     {bodies, 1, 1});
  expect_same_on_gpu("dynamics::solver", "gpu_apply_solver_vels_inc",
                     {buf(0, 0, r.solver_vels), buf(0, 1, r.increments), one(0, 2, st)}, {bodies, 1, 1});
  expect_same_on_gpu("dynamics::solver", "gpu_warmstart_without_colors",
                     {buf(0, 0, r.list_ends), buf(0, 1, r.list), buf(0, 2, r.prev_constraints),
                      buf(0, 3, r.solver_vels), one(0, 4, st)},
                     {bodies, 1, 1});
  // The counted form reads each slot's point count and bodies from lists beside the slots.
  std::vector<uint32_t> slot_points(r.colored_list.size()), slot_bodies(2 * r.colored_list.size());
  for (std::size_t s = 0; s < slot_points.size(); ++s) {
    // A slot may hold a value that is no constraint index. It is skipped before the lookup, which
    // would read past the array, and keeps a point count of zero.
    if (r.colored_list[s] >= r.constraints.size()) continue;
    const GpuContactConstraint& c = r.constraints[r.colored_list[s]];
    slot_points[s] = c.point_count;
    slot_bodies[2 * s] = c.body1;
    slot_bodies[2 * s + 1] = c.body2;
  }
  // Colours are numbered from 1. Every launch begins with the same velocities, so the three
  // colours are tested separately and do not build on each other.
  for (uint32_t bias : {1u, 0u})
    for (uint32_t c = 1; c <= 3; ++c) {
      expect_same_on_gpu("dynamics::solver", "gpu_step_gauss_seidel",
                         {buf(0, 0, r.constraints), buf(0, 1, r.solver_vels), buf(0, 2, r.buckets),
                          buf(0, 3, r.colored_list), one(0, 4, c), one(0, 5, st), one(0, 6, bias)},
                         {r.manifold_args.x, 1, 1});
      expect_same_on_gpu("dynamics::solver", "gpu_step_gauss_seidel_counted",
                         {buf(0, 0, r.constraints), buf(0, 1, r.solver_vels), buf(0, 2, r.buckets),
                          buf(0, 3, r.colored_list), one(0, 4, c), one(0, 5, st), one(0, 6, bias),
                          buf(0, 7, slot_points), buf(0, 8, slot_bodies)},
                         {r.manifold_args.x, 1, 1});
      // The unbiased one that refreshes the right-hand sides without bias as it goes.
      if (bias == 0u)
        expect_same_on_gpu("dynamics::solver", "gpu_step_gauss_seidel_refreshing",
                           {buf(0, 0, r.constraints), buf(0, 1, r.solver_vels), buf(0, 2, r.buckets),
                            buf(0, 3, r.colored_list), one(0, 4, c), one(0, 5, st), one(0, 6, r.params),
                            buf(0, 7, slot_points), buf(0, 8, slot_bodies), buf(1, 0, r.builders),
                            buf(1, 1, r.solver_poses)},
                           {r.manifold_args.x, 1, 1});
    }
  // Zero is not a colour that the sweeps above launch, so it marks a constraint as left out of the
  // colouring.
  std::vector<uint32_t> all_left_out(r.colors.size(), 0u);  // the serial sweep takes every one
  expect_same_on_gpu("dynamics::solver", "gpu_step_gauss_seidel_serial",
                     {buf(0, 0, r.constraints), buf(0, 1, r.solver_vels), buf(0, 2, all_left_out),
                      one(0, 3, r.counts), one(0, 4, st), one(0, 5, 0u)},
                     {1, 1, 1});
  // Word 0 is a place for the count, filled in once the list is complete. If constraints 0, 2 and
  // 3 have points, the result is {3, 0, 2, 3}.
  std::vector<uint32_t> listed = {0u};  // the listed form over every constraint with points
  for (uint32_t i = 0; i < r.counts.total; ++i)
    if (r.constraints[i].point_count != 0) listed.push_back(i);
  listed[0] = static_cast<uint32_t>(listed.size() - 1);
  expect_same_on_gpu("dynamics::solver", "gpu_step_gauss_seidel_listed_serial",
                     {buf(0, 0, r.constraints), buf(0, 1, r.solver_vels), buf(0, 2, listed),
                      one(0, 3, st), one(0, 4, 0u)},
                     {1, 1, 1});
  expect_same_on_gpu("dynamics::solver", "gpu_step_gauss_seidel_listed_serial_refreshing",
                     {buf(0, 0, r.constraints), buf(0, 1, r.solver_vels), buf(0, 2, listed),
                      one(0, 3, st), one(0, 4, 0u), buf(1, 0, r.builders), buf(1, 1, r.solver_poses),
                      one(1, 2, r.params)},
                     {1, 1, 1});
  std::vector<GpuVelocity> fast = r.solver_vels;
  // Speeds far above those of the settled scene: the horizontal part cycles through 0, 300 and
  // 600, and the spin falls from 80 by one per body, turning negative after body 80.
  for (std::size_t i = 0; i < fast.size(); ++i) fast[i] = {{300.0f * (i % 3), -500.0f}, 80.0f - float(i), 0};
  expect_same_on_gpu("dynamics::solver", "gpu_integrate_linearized",
                     {buf(0, 0, r.solver_poses), buf(0, 1, fast), one(0, 2, r.params), one(0, 3, st)},
                     {bodies, 1, 1});
  expect_same_on_gpu("dynamics::solver", "gpu_solver_finalize",
                     {buf(0, 0, poisoned<GpuVelocity>(r.vels.size())), buf(0, 1, r.solver_vels),
                      buf(0, 2, poisoned<GpuPose>(r.poses.size())), buf(0, 3, r.solver_poses),
                      buf(0, 4, r.local_mprops), one(0, 5, st)},
                     {bodies, 1, 1});
}

TEST_F(GpuContactKernels, FusedSweepsOnTheGpuEqualPerColourLaunches) {
  // Constraints of one colour share no movable body, so the order inside a colour does not
  // change a bit: the GPU's one-workgroup sweep with barriers between colours must equal
  // the per-colour launches on the CPU.
  ContactRig& r = scene();
  GpuStateCounts st = r.state();
  // The colour loops below include this value, so they run from 1 to color_capacity + 1.
  const uint32_t highest = r.color_capacity + 1;
  for (uint32_t bias : {1u, 0u}) {
    SCOPED_TRACE(bias);
    std::vector<Arg> cpu = {buf(0, 0, r.constraints), buf(0, 1, r.solver_vels), buf(0, 2, r.buckets),
                            buf(0, 3, r.colored_list), one(0, 4, highest), one(0, 5, st), one(0, 6, bias)};
    // Copied before the loop, so the GPU starts from the same untouched state. Its binding 4 stays
    // at the highest colour, while the CPU copy gets one colour per launch.
    std::vector<Arg> gpu = cpu;
    for (uint32_t c = 1; c <= highest; ++c) {
      // Only the colour is replaced; the impulses and velocities left by the previous colour carry
      // over, which makes the launches one sweep.
      cpu[4] = one(0, 4, c);
      run_cpu("dynamics::solver", "gpu_step_gauss_seidel", cpu, {r.manifold_args.x, 1, 1});
    }
    run_gpu("dynamics::solver::gpu_step_gauss_seidel_fused", gpu, {1, 1, 1});
    // The vectors are compared inside EXPECT_TRUE so that a failure prints the short label and not
    // the whole byte arrays.
    EXPECT_TRUE(cpu[0].bytes == gpu[0].bytes) << "impulses";
    EXPECT_TRUE(cpu[1].bytes == gpu[1].bytes) << "velocities";
  }
  // The coloured warm starts the same way.
  std::vector<Arg> cpu = {buf(0, 0, r.constraints), buf(0, 1, r.solver_vels), buf(0, 2, r.buckets),
                          buf(0, 3, r.colored_list), one(0, 4, highest), one(0, 5, st)};
  std::vector<Arg> gpu = cpu;
  for (uint32_t c = 1; c <= highest; ++c) {
    cpu[4] = one(0, 4, c);
    run_cpu("dynamics::solver", "gpu_warmstart", cpu, {r.manifold_args.x, 1, 1});
  }
  run_gpu("dynamics::solver::gpu_warmstart_fused", gpu, {1, 1, 1});
  // This test does not go through expect_same_on_gpu, so it makes its own check that the CPU run
  // changed the velocities.
  EXPECT_TRUE(cpu[1].bytes != buf(0, 1, r.solver_vels).bytes) << "the warm start applied nothing";
  EXPECT_TRUE(cpu[1].bytes == gpu[1].bytes) << "warm-started velocities";
}

TEST_F(GpuContactKernels, ColouringResetConflictMarkAndWarmStart) {
  ContactRig& r = scene();
  uint32_t groups = r.manifold_args.x;
  std::vector<uint32_t> clashing = r.colors;  // every third constraint takes its neighbour's colour
  // Colours {1, 2, 3, 4, 5} become {2, 2, 3, 5, 5}. The bound i + 1 < total keeps the neighbour's
  // index within the live constraints.
  for (std::size_t i = 0; i + 1 < r.counts.total; i += 3) clashing[i] = clashing[i + 1];
  expect_same_on_gpu("dynamics::coloring", "gpu_reset_topo_gc",
                     {buf(0, 0, r.colors), buf(0, 1, r.colored), buf(0, 2, r.constraints), one(0, 3, r.counts)},
                     {groups, 1, 1});
  expect_same_on_gpu("dynamics::coloring", "gpu_flag_color_conflicts_topo_gc",
                     {buf(0, 0, r.list_ends), buf(0, 1, r.list), buf(0, 2, r.constraints), buf(0, 3, clashing),
                      one(0, 4, r.counts), buf(0, 5, r.list_map)},
                     {groups, 1, 1});
  // The scene has already been warm-started. With its impulses left in place, the transfer could
  // write the values that are there already, and the check for a changed buffer would fail.
  std::vector<GpuContactConstraint> fresh = r.constraints;  // as built: no impulses yet
  for (GpuContactConstraint& c : fresh)
    for (auto& e : c.elements) e.normal_part.impulse = e.tangent_part.impulse = 0.0f;
  expect_same_on_gpu("dynamics::warmstart", "gpu_transfer_warmstart_impulses",
                     {buf(0, 0, r.prev_list_ends), buf(0, 1, r.prev_list), buf(0, 2, r.prev_constraints),
                      buf(0, 3, r.prev_builders), buf(0, 4, fresh), buf(0, 5, r.builders),
                      one(0, 6, r.counts)},
                     {groups, 1, 1});
  // All flags start cleared, so a constraint seeded with a colour can be seen as a change.
  std::vector<uint32_t> colored(r.colors.size(), 0u);
  expect_same_on_gpu("dynamics::warmstart", "gpu_seed_colors_from_warmstart",
                     {buf(0, 0, r.prev_list_ends), buf(0, 1, r.prev_list), buf(0, 2, r.prev_constraints),
                      buf(0, 3, r.constraints), buf(0, 4, r.prev_colors), buf(0, 5, r.colors), buf(0, 6, colored),
                      one(0, 7, r.counts)},
                     {groups, 1, 1});
}

TEST_F(GpuContactKernels, JointInitAndSolve) {
  ContactRig& r = scene();
  std::vector<GpuImpulseJoint> joints;
  for (uint32_t k = 0; k < 20; ++k) {
    GpuImpulseJoint j{};
    // The joints link bodies 7 and 8, 9 and 10, up to 45 and 46. These are balls, since the floor
    // and boxes take 0 to 6, and no body belongs to two joints.
    j.body1 = 7 + 2 * k;
    j.body2 = 8 + 2 * k;
    j.data.local_frame1 = pose(0.2f, 0.1f, 0.3f);
    j.data.local_frame2 = pose(-0.2f, 0.0f, -0.1f);
    // Runs through all eight combinations of three bits, including 0, which locks nothing.
    j.data.locked_dofs = k % 8;
    joints.push_back(j);
  }
  GpuStateCounts st = r.state();
  // Changes only this test's copy of the counts, so the kernels see the 20 joints made here.
  st.joints_per_env = uint32_t(joints.size());
  std::vector<GpuJointConstraintBuilder> builders(joints.size());
  std::vector<GpuJointConstraint> constraints(joints.size());
  // Works on copies, so builders and constraints are still empty afterwards and have to be filled
  // by the direct launches that follow.
  expect_same_on_gpu("dynamics::joint_constraint", "gpu_init_joint_constraints",
                     {buf(0, 0, joints), buf(0, 1, builders), buf(0, 2, constraints), buf(0, 3, r.local_mprops),
                      one(0, 4, st)},
                     {1, 1, 1});
  // Rows built on the CPU (their angles come from transcendental functions), solved on both.
  Launch("dynamics::joint_constraint", "gpu_init_joint_constraints")
      .bind(0, 0, joints).bind(0, 1, builders).bind(0, 2, constraints).bind(0, 3, r.local_mprops)
      .uniform(0, 4, st).run(1);
  // Needs the builders written by the launch before it. Both launches bind the vectors themselves,
  // so their results stay in place for the solve.
  Launch("dynamics::joint_constraint", "gpu_update_joint_constraints")
      .bind(0, 0, builders).bind(0, 1, constraints).bind(0, 2, r.solver_poses).bind(0, 3, r.world_mprops)
      .uniform(0, 4, r.params).uniform(0, 5, st).run(1);
  // One colour ending at 20 covers joints 0 to 19. That is a valid grouping because no two of them
  // share a body.
  std::vector<uint32_t> ends{20};
  for (uint32_t bias : {1u, 0u})
    expect_same_on_gpu("dynamics::joint_constraint", "gpu_solve_joint_constraints",
                       {buf(0, 0, constraints), buf(0, 1, r.solver_vels), buf(0, 2, ends), one(0, 3, 0u),
                        one(0, 4, st), one(0, 5, bias)},
                       {1, 1, 1});
}

}  // namespace
}  // namespace tarvik_test
