// The rigid-body sets: generational handles that stop resolving once their element is gone,
// slot reuse, colliders attached to bodies (world placement, body mass, modified lists) and
// removals that leave no other set pointing at a removed body.
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rigid2d/body_set.h"
#include "rigid2d/collider_set.h"
#include "rigid2d/impulse_joint_set.h"
#include "rigid2d/multibody_joint_set.h"

namespace sorvane::rigid2d {
namespace {

// Exercises the body, collider and joint sets together; each test that needs them builds its own,
// so no handle or pending change carries over. Bodies go in first, because attaching a collider
// reads the parent's pose and writes a handle and mass back to the body. Changes gather in the
// modified lists until a take call empties them, so what the setup listed has to be drained or
// counted in before a list is compared. Removing a body involves all four sets, since colliders
// and joints may refer to it too.
constexpr float kPi = std::numbers::pi_v<float>;

// A handle is just an index and a generation, so two Sets can issue equal handles for different
// bodies. Use a handle only with the Sets it came from.
struct Sets {
  BodySet bodies;
  ColliderSet colliders;
  ImpulseJointSet impulse_joints;
  MultibodyJointSet multibody_joints;
};

BodyHandle add_body(Sets& s, glm::vec2 at = {0, 0}) {
  return insert_body(s.bodies, build_body({.translation = at}));
}

// The offset is in the parent's frame; insertion turns it into a world pose. The mass is given
// outright, so the radius of 0.5 matters only to the inertia, m * 0.25 / 2 = 0.125 m about the
// ball's own centre. The parent must still be live, since a stale handle ends the process.
ColliderHandle add_ball(Sets& s, BodyHandle parent, glm::vec2 offset, float mass) {
  return insert_collider_with_parent(
      s.colliders,
      build_collider({.shape = ball(0.5f), .position = pose_from_translation(offset),
                      .mass_setting = with_mass(mass)}),
      parent, s.bodies);
}

// Gives back the removed body, or nullopt when the handle no longer resolves. With with_colliders
// false the colliders stay in their set and lose their parent.
std::optional<RigidBody> remove(Sets& s, BodyHandle h, bool with_colliders = true) {
  return remove_body(s.bodies, h, s.colliders, s.impulse_joints, s.multibody_joints,
                     with_colliders);
}

TEST(BodySetHandles, RemovedHandlesGoStaleAndFreedSlotsAreReusedLatestFirst) {
  Sets s;
  BodyHandle a = add_body(s), b = add_body(s), c = add_body(s);
  // A new set hands out slots in order from index 0, at generation 0. The literal handles in this
  // test rest on that.
  EXPECT_EQ(a, (BodyHandle{0, 0}));
  EXPECT_EQ(b, (BodyHandle{1, 0}));
  EXPECT_EQ(c, (BodyHandle{2, 0}));

  ASSERT_TRUE(remove(s, b).has_value());
  EXPECT_EQ(get_body(s.bodies, b), nullptr);
  EXPECT_FALSE(remove(s, b).has_value()) << "a handle removes its body once";
  EXPECT_EQ(body_count(s.bodies), 2u);

  // Slot 1 is the only free one, so it is filled before the arena grows. Its generation goes from
  // 0 to 1, which is why {1, 0} stops matching.
  BodyHandle b2 = add_body(s, {7, 0});
  EXPECT_EQ(b2, (BodyHandle{1, 1})) << "slot 1 reused with the next generation";
  EXPECT_EQ(get_body(s.bodies, b), nullptr) << "the old handle must not reach the new body";
  ASSERT_NE(get_body(s.bodies, b2), nullptr);
  EXPECT_EQ(get_body(s.bodies, b2)->position.translation.x, 7.0f);

  // The order of these two removals sets the handles expected next: slot 2 is freed last and comes
  // back first, then slot 0. Swapping the lines would swap the expectations.
  remove(s, a);
  remove(s, c);
  EXPECT_EQ(add_body(s), (BodyHandle{2, 1}));
  EXPECT_EQ(add_body(s), (BodyHandle{0, 1}));
  EXPECT_EQ(add_body(s), (BodyHandle{3, 0})) << "the arena grows once no slot is free";

  // The listing goes by slot index and not by age: slot 2 was refilled before slot 0, yet comes
  // after it.
  std::vector<BodyHandle> live = body_handles(s.bodies);
  EXPECT_EQ(live, (std::vector<BodyHandle>{{0, 1}, {1, 1}, {2, 1}, {3, 0}}));
  // The arena has four slots here, so index 99 tests the bounds check and not the generation
  // check.
  EXPECT_EQ(get_body(s.bodies, BodyHandle{99, 0}), nullptr);
}

TEST(ColliderAttachment, PlacesTheColliderFromTheBodyAndSumsTheBodyMass) {
  Sets s;
  // A quarter turn takes local (1, 0) to (0, 1), so with the body at (5, 0) the left ball must
  // land at (5, 1).
  BodyHandle body = insert_body(
      s.bodies, build_body({.translation = {5, 0}, .rotation = rot_from_angle(kPi / 2)}));
  ColliderHandle left = add_ball(s, body, {1, 0}, 1.0f);
  ColliderHandle right = add_ball(s, body, {-1, 0}, 3.0f);

  const Collider* c = get_collider(s.colliders, left);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->parent.has_value());
  EXPECT_EQ(c->parent->handle, body);
  EXPECT_EQ(c->parent->pos_wrt_parent.translation, glm::vec2(1, 0));
  EXPECT_NEAR(c->position.translation.x, 5.0f, 1e-6f);
  EXPECT_NEAR(c->position.translation.y, 1.0f, 1e-6f);

  // The same pointer is read again after the collider is removed further down, so that removal has
  // to update the body in place.
  const RigidBody* b = get_body(s.bodies, body);
  EXPECT_EQ(b->colliders, (std::vector<ColliderHandle>{left, right}));
  EXPECT_FLOAT_EQ(mass_of(b->mass_properties), 4.0f);
  // (1 * 1 + 3 * -1) / 4 = -0.5, in the body's own frame.
  EXPECT_FLOAT_EQ(b->mass_properties.local_com.x, -0.5f);
  // Each ball: m r^2 / 2 about itself, plus m d^2 to the common centre.
  float i_left = 1.0f * 0.125f + 1.0f * 1.5f * 1.5f;
  // Distances are measured from the common centre at x = -0.5: 1.5 for the ball at 1 and 0.5 for
  // the ball at -1. The total is 2.375 + 1.125 = 3.5.
  float i_right = 3.0f * 0.125f + 3.0f * 0.5f * 0.5f;
  EXPECT_NEAR(inertia_of(b->mass_properties), i_left + i_right, 1e-5f);
  // The local centre (-0.5, 0) turns to (0, -0.5), and adding the body's (5, 0) gives (5, -0.5).
  EXPECT_NEAR(b->world_com.x, 5.0f, 1e-6f);
  EXPECT_NEAR(b->world_com.y, -0.5f, 1e-6f);

  // Removing one collider takes its mass off the body again.
  ASSERT_TRUE(remove_collider(s.colliders, left, s.bodies).has_value());
  EXPECT_FLOAT_EQ(mass_of(b->mass_properties), 3.0f);
  EXPECT_FLOAT_EQ(b->mass_properties.local_com.x, -1.0f);
  EXPECT_EQ(b->colliders, (std::vector<ColliderHandle>{right}));
}

TEST(ColliderAttachment, MovingTheBodyCarriesItsColliders) {
  Sets s;
  BodyHandle body = add_body(s);
  ColliderHandle c = add_ball(s, body, {2, 0}, 1.0f);
  add_ball(s, body, {0, 0}, 1.0f);  // centre of mass at (1, 0)
  // The inserts above have listed the body and both colliders. Draining the lists here means the
  // counts at the end come from the move alone.
  take_modified_bodies(s.bodies);
  take_modified_colliders(s.colliders);

  // The quarter turn takes the ball at local (2, 0) to (0, 2), so it ends at (10, 2). The centre
  // of mass goes from (1, 0) to (0, 1), which gives world y = 1.
  set_body_position(s.bodies, s.colliders, body, make_pose({10, 0}, kPi / 2));
  const Collider* moved = get_collider(s.colliders, c);
  EXPECT_NEAR(moved->position.translation.x, 10.0f, 1e-5f);
  EXPECT_NEAR(moved->position.translation.y, 2.0f, 1e-5f);
  // The imaginary part is the sine of the angle, 1 at a quarter turn, so the collider turns with
  // the body as well as moving.
  EXPECT_NEAR(moved->position.rotation.im, 1.0f, 1e-6f);
  EXPECT_NEAR(get_body(s.bodies, body)->world_com.y, 1.0f, 1e-5f);
  EXPECT_EQ(take_modified_bodies(s.bodies), (std::vector<BodyHandle>{body}));
  EXPECT_EQ(take_modified_colliders(s.colliders).size(), 2u);
}

TEST(ColliderAttachment, AdditionalMassAndDisabledCollidersCount) {
  Sets s;
  MassProperties extra = mass_properties_from({0, 2}, 2.0f, 1.0f);
  BodyHandle body = insert_body(s.bodies, build_body({.additional_mass_properties = extra}));
  EXPECT_EQ(get_body(s.bodies, body)->mass_properties, extra);
  Collider off = build_collider({.shape = ball(1), .mass_setting = with_mass(10.0f)});
  // Cleared before the insert, so attaching the collider has to look at the flag when it sums the
  // masses.
  off.enabled = false;
  insert_collider_with_parent(s.colliders, off, body, s.bodies);
  EXPECT_FLOAT_EQ(mass_of(get_body(s.bodies, body)->mass_properties), 2.0f)
      << "a disabled collider adds no mass";
  // Mass 2 at y = -2 balances the extra mass 2 at y = 2: (2 * 2 + 2 * -2) / 4 = 0. The extra mass
  // is part of each new sum and is not replaced by the first collider.
  add_ball(s, body, {0, -2}, 2.0f);
  EXPECT_FLOAT_EQ(mass_of(get_body(s.bodies, body)->mass_properties), 4.0f);
  EXPECT_FLOAT_EQ(get_body(s.bodies, body)->mass_properties.local_com.y, 0.0f);
}

TEST(ModifiedLists, EachChangedElementIsListedOnceUntilTaken) {
  Sets s;
  BodyHandle a = add_body(s), b = add_body(s);
  ColliderHandle ca = add_ball(s, a, {0, 0}, 1.0f);  // marks a again: no duplicate
  mark_body_modified(s.bodies, a);
  // The list keeps the order of first marking, and the inserts marked a before b. Taking it also
  // empties it, as the second take shows.
  EXPECT_EQ(take_modified_bodies(s.bodies), (std::vector<BodyHandle>{a, b}));
  EXPECT_EQ(take_modified_colliders(s.colliders), (std::vector<ColliderHandle>{ca}));
  EXPECT_TRUE(take_modified_bodies(s.bodies).empty());

  // Marked as b, a, b: the second b adds nothing and a drops out on removal, which leaves a single
  // b.
  mark_body_modified(s.bodies, b);
  mark_body_modified(s.bodies, a);
  mark_body_modified(s.bodies, b);
  remove(s, a);  // handles of bodies removed meanwhile are dropped
  EXPECT_EQ(take_modified_bodies(s.bodies), (std::vector<BodyHandle>{b}));

  // A body inserted into the slot of a removed one is listed under its new handle.
  BodyHandle a2 = add_body(s);
  // The former body of this slot was marked and then removed before the last take. A mark left
  // behind on the slot would keep the new body off the list.
  EXPECT_EQ(a2.index, a.index);
  EXPECT_EQ(take_modified_bodies(s.bodies), (std::vector<BodyHandle>{a2}));
}

TEST(ModifiedLists, ASetThatKeepsNoListListsNothing) {
  Sets s;
  // Both switches go off before the first insert, because an insert would already list its element
  // and make the list allocate.
  s.bodies.keeps_modified = false;
  s.colliders.keeps_modified = false;
  reserve_bodies(s.bodies, 64);
  reserve_colliders(s.colliders, 64);
  BodyHandle a = add_body(s), b = add_body(s);
  ColliderHandle ca = add_ball(s, a, {1, 0}, 1.0f);
  mark_body_modified(s.bodies, b);
  mark_collider_modified(s.colliders, ca);
  // Takes the ball at local x = 1 to world x = 4. The move must still carry its colliders when it
  // has no list to enter them in.
  set_body_position(s.bodies, s.colliders, a, make_pose({3, 0}, 0.0f));
  remove(s, b);
  add_body(s);
  // Capacity is checked as well as contents: a list that was filled and then cleared would look
  // empty but keep its storage.
  EXPECT_EQ(s.bodies.modified.capacity(), 0u);
  EXPECT_EQ(s.colliders.modified.capacity(), 0u);
  EXPECT_TRUE(take_modified_bodies(s.bodies).empty());
  EXPECT_TRUE(take_modified_colliders(s.colliders).empty());
  // The set itself works as before: the collider followed its body.
  EXPECT_NEAR(get_collider(s.colliders, ca)->position.translation.x, 4.0f, 1e-6f);
  EXPECT_FLOAT_EQ(mass_of(get_body(s.bodies, a)->mass_properties), 1.0f);

  // Turned on again, the list starts from the changes made since.
  s.bodies.keeps_modified = true;
  mark_body_modified(s.bodies, a);
  EXPECT_EQ(take_modified_bodies(s.bodies), (std::vector<BodyHandle>{a}));
}

TEST(BodyRemoval, TakesItsCollidersAndJointsWithIt) {
  Sets s;
  BodyHandle a = add_body(s), b = add_body(s), c = add_body(s);
  ColliderHandle a1 = add_ball(s, a, {0, 0}, 1), a2 = add_ball(s, a, {1, 0}, 1);
  ColliderHandle b1 = add_ball(s, b, {0, 0}, 1);
  // The joints form a ring a-b, b-c, c-a, with the last in the multibody set. Body a thus has one
  // joint in each set, and bc is the one that must outlive it.
  ImpulseJointHandle ab = insert_impulse_joint(s.impulse_joints, a, b, revolute_joint({}, {}));
  ImpulseJointHandle bc = insert_impulse_joint(s.impulse_joints, b, c, revolute_joint({}, {}));
  ASSERT_TRUE(insert_multibody_joint(s.multibody_joints, c, a, fixed_joint({}, {})));

  std::optional<RigidBody> gone = remove(s, a);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(contains_collider(s.colliders, a1));
  EXPECT_FALSE(contains_collider(s.colliders, a2));
  EXPECT_TRUE(contains_collider(s.colliders, b1));
  EXPECT_EQ(collider_count(s.colliders), 1u);
  EXPECT_EQ(get_impulse_joint(s.impulse_joints, ab), nullptr);
  EXPECT_NE(get_impulse_joint(s.impulse_joints, bc), nullptr);
  EXPECT_EQ(multibody_joint_count(s.multibody_joints), 0u);

  // Reused collider slots hand out new generations too.
  ColliderHandle c1 = add_ball(s, c, {0, 0}, 1);
  // The new collider sits in the slot a2 had, so the old a2 handle is checked against a live
  // element and not just an empty slot.
  EXPECT_EQ(c1.index, a2.index);
  EXPECT_NE(c1.generation, a2.generation);
  EXPECT_FALSE(contains_collider(s.colliders, a2));
}

TEST(BodyRemoval, CanLeaveItsCollidersInTheWorldWithoutAParent) {
  Sets s;
  BodyHandle a = insert_body(
      s.bodies, build_body({.translation = {5, 0}, .rotation = rot_from_angle(kPi / 2)}));
  ColliderHandle c = add_ball(s, a, {1, 0}, 1);
  // Drains the entry made by the insert, so the list at the end shows that losing the parent
  // counts as a change.
  take_modified_colliders(s.colliders);
  remove(s, a, /*with_colliders=*/false);
  const Collider* left = get_collider(s.colliders, c);
  ASSERT_NE(left, nullptr);
  EXPECT_FALSE(left->parent.has_value());
  // The collider keeps the world position its body gave it, (5, 1), and does not fall back to its
  // local offset (1, 0).
  EXPECT_NEAR(left->position.translation.x, 5.0f, 1e-6f);
  EXPECT_NEAR(left->position.translation.y, 1.0f, 1e-6f);
  EXPECT_EQ(take_modified_colliders(s.colliders), (std::vector<ColliderHandle>{c}));
}

TEST(ColliderSet, ParentlessCollidersKeepTheirWorldPosition) {
  Sets s;
  // Without a parent the given position is taken as the world pose; with one it would be an
  // offset.
  ColliderHandle h = insert_collider(
      s.colliders, build_collider({.shape = cuboid(1, 1), .position = make_pose({3, 4}, 0)}));
  const Collider* c = get_collider(s.colliders, h);
  EXPECT_FALSE(c->parent.has_value());
  EXPECT_EQ(c->position.translation, glm::vec2(3, 4));
  ASSERT_TRUE(remove_collider(s.colliders, h, s.bodies).has_value());
  EXPECT_FALSE(remove_collider(s.colliders, h, s.bodies).has_value());
}

TEST(ColliderSetDeathTest, AMissingParentStops) {
  Sets s;
  BodyHandle a = add_body(s);
  remove(s, a);
  // Slot 0 still exists, so it is the handle's generation that has to be refused. The statement
  // runs in a child process, which leaves this one alive.
  EXPECT_DEATH(add_ball(s, a, {0, 0}, 1), "is not in the body set");
}

TEST(MultibodyJointSet, ABodyHangsFromOneLinkAtMost) {
  Sets s;
  BodyHandle a = add_body(s), b = add_body(s), c = add_body(s);
  // The second body is the one that hangs from the first. After these two inserts b hangs from a,
  // and c from b.
  auto ab = insert_multibody_joint(s.multibody_joints, a, b, fixed_joint({}, {}));
  ASSERT_TRUE(ab.has_value());
  EXPECT_TRUE(insert_multibody_joint(s.multibody_joints, b, c, fixed_joint({}, {})));
  // Refused because b already hangs from a. A refused insert returns an empty result and adds
  // nothing, so the count stays at 2.
  EXPECT_FALSE(insert_multibody_joint(s.multibody_joints, c, b, fixed_joint({}, {})));
  EXPECT_FALSE(insert_multibody_joint(s.multibody_joints, a, a, fixed_joint({}, {})));
  EXPECT_EQ(multibody_joint_count(s.multibody_joints), 2u);
  ASSERT_TRUE(remove_multibody_joint(s.multibody_joints, *ab).has_value());
  EXPECT_EQ(get_multibody_joint(s.multibody_joints, *ab), nullptr);
  // The same pair that was refused above now goes in, because removing ab left b hanging from
  // nothing.
  EXPECT_TRUE(insert_multibody_joint(s.multibody_joints, c, b, fixed_joint({}, {})));
}

// Each InteractionGroups is written as the bits a side belongs to, the bits it accepts and the
// test mode.
struct GroupsCase {
  std::string name;
  InteractionGroups a, b;
  bool touch;
};

TEST(InteractionGroups, BothDirectionsUnlessBothAskForEither) {
  using M = InteractionTestMode;
  // A direction passes when the first value of one side shares a bit with the second value of the
  // other. Gas on gas gives 1 & 2 = 0 and fails; gas on solid gives 1 & 3 = 1 and 2 & 2 = 2, so
  // both directions pass. In the one-way rows 1 & 1 passes but 0 & 0 fails, so the mode decides.
  const std::vector<GroupsCase> cases = {
      {"defaults touch", {}, {}, true},
      {"gas and gas that ignore gases", {1, 2, M::both_ways}, {1, 2, M::both_ways}, false},
      {"gas and solid", {1, 2, M::both_ways}, {2, 3, M::both_ways}, true},
      {"solid and solid", {2, 3, M::both_ways}, {2, 3, M::both_ways}, true},
      {"empty groups touch nothing", {0, 0, M::both_ways}, {}, false},
      {"one way, both ask for either", {1, 0, M::either_way}, {0, 1, M::either_way}, true},
      {"one way, only one asks for either", {1, 0, M::either_way}, {0, 1, M::both_ways}, false},
  };
  for (const GroupsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(interaction_groups_test(c.a, c.b), c.touch);
    // The answer must not depend on argument order. In the last row the swap puts the stricter
    // side first.
    EXPECT_EQ(interaction_groups_test(c.b, c.a), c.touch);
  }
}

}  // namespace
}  // namespace sorvane::rigid2d
