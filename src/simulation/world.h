// The World: the one simulation state.
//
// The frame loop creates one World and lends it to one operation at a time. It holds the
// particles and bonds, the per-particle bond tables, every scratch array and cell map the
// passes reuse from step to step (emptied, never freed, so a steady run allocates
// nothing), the stage timings of the last step, copies of the physics settings and the
// random source. Kind data comes from a `KindTable` that outlives the World.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "simulation/gpu_fluid_link.h"
#include "simulation/gravity_tree.h"
#include "simulation/kind_table.h"
#include "simulation/attraction_rows.h"
#include "simulation/contact_rows.h"
#include "simulation/pair_set.h"
#include "simulation/particle.h"
#include "simulation/performance_settings.h"
#include "simulation/random_source.h"
#include "simulation/run_blocks.h"
#include "simulation/spatial_grid.h"
#include "simulation/vec2.h"

namespace sorvane {

// ---- per-particle inputs of the neighbour passes -------------------------------------

struct RepulsionSample {
  float expansion = 0.0f;
  float radius = 0.0f;
  uint8_t fluid = 0;
  uint8_t active = 0;
};

struct BuoyancySample {
  Vec2 up{0.0f, 0.0f};
  float density = 0.0f;
  float lift = 0.0f;
  uint8_t gas = 0;
  // Buoyant and not held: lifted under heavier neighbours, and pushing down on heavier ones
  // that rest on it. A held particle does neither, so the pass need not read its record.
  uint8_t lifts = 0;
};

// What the fluid listing keeps of each fluid particle for the walk's layout.
struct FluidListing {
  float expansion = 0.0f;
  uint8_t held = 0;
};

// A particle the walls push, and the push before its random factor.
struct WallPush {
  uint32_t particle;
  Vec2 push;
};

// A solid or granular particle as the pressure probe reads it.
struct PressureEntry {
  Vec2 point;
  float mass;
  uint32_t particle;
};

struct HeatSample {
  Vec2 position{0.0f, 0.0f};
  float temperature = 0.0f;
  float conductance = 0.0f;
};

struct CollisionSample {
  float collision_radius = 0.0f;
  float mass = 0.0f;
  float restitution = 0.0f;
  uint8_t gas = 0;
  uint8_t eligible = 0;
  uint8_t held = 0;  // copied from the particle, so the pair search reads samples only
};

// What the impact-heat search reads of each particle: where it is after and was before the
// rigid-body step, its velocity before it, its radius, and its flags
// (`COLLISION_ENTRY_SKIP`: held or not finite, takes no part; `COLLISION_ENTRY_GAS`); one
// record to a cache line's half.
inline constexpr uint32_t COLLISION_ENTRY_SKIP = 1;
inline constexpr uint32_t COLLISION_ENTRY_GAS = 2;
struct alignas(32) CollisionMotion {
  float after_x, after_y, before_x, before_y, velocity_x, velocity_y, radius;
  uint32_t flags;
};

// The same of each entry of the impact-heat grid, in entry order, and each entry's
// particle. The records stay whole rather than one array per field: the search reads a
// few entries from each of the nine cells around a particle, cells that lie anywhere in
// the entries, and a field per array would take a line of each of eight arrays per cell
// where whole records take two or three lines. Both arrays hold three entries past the
// grid's, so that four candidates may be read from any entry on.
struct CollisionLanes {
  std::vector<CollisionMotion> motions;
  std::vector<uint32_t> particle;
};

// One pair's impact heat for one of its two particles, with where the other particle lies
// in that particle's own search (the slot of its cell around the particle's cell, then its
// entry), which orders the particle's terms.
struct ImpactHeatTerm {
  uint32_t particle = 0;
  uint32_t slot = 0;
  uint32_t entry = 0;
  float term = 0.0f;
};

// The impact-heat terms of one chunk of particles, in a store of small blocks: most chunks
// meet a few strikes or none, and every chunk that meets one takes a block of its own.
using ImpactTerms = RunBlocks<ImpactHeatTerm, 32>;

struct ChargeSample {
  float collision_radius = 0.0f;
  float repulsion_distance = 0.0f;
  uint8_t gas = 0;
  Vec2 velocity{0.0f, 0.0f};  // copied, so the contact search reads no particle records
};

// What the charge contact search reads of each entry of the contact grid, in entry order,
// so a candidate costs no lookup in the particle-ordered samples; one array per field, so
// that its distance bound runs over four or eight candidates at once. Every array holds
// seven entries past the grid's, so that eight candidates may be read from any entry on.
struct ChargeLanes {
  std::vector<float> point_x, point_y, velocity_x, velocity_y, collision_radius,
      repulsion_distance, speed;
  std::vector<uint32_t> particle;
  std::vector<uint32_t> gas;  // all bits set for gas, 0 otherwise
};

struct FluidSample {
  float expansion = 0.0f;
  float distance = 0.0f;
  float mass = 0.0f;
  float strength = 0.0f;
  float response = 0.0f;
  float cohesion_distance = 0.0f;
  float cohesion_strength = 0.0f;
  float gas_near_distance = 0.0f;
  float gas_mid_distance = 0.0f;
  float gas_close_strength = 0.0f;
  float gas_mid_strength = 0.0f;
  float gas_exponential_rate = 0.0f;
  uint8_t gas = 0;
};

struct FluidPair {
  uint64_t first = 0;
  uint64_t second = 0;  // always greater than first
  Vec2 direction{1.0f, 0.0f};  // unit vector from second to first
  float distance = 0.0f;
  float range = 0.0f;
  float weight = 0.0f;
  uint8_t both_gas = 0;
  uint8_t cohesive = 0;
  uint8_t bond_no_repulsion = 0;
  uint8_t particle_no_repulsion = 0;
};

struct AttractionPartner {
  uint32_t kind = 0;
  float strength = 0.0f;
  float distance = 0.0f;
};


// One term for one particle's heat sum, kept aside when several runs add into it, and the
// cell whose walk met it (which orders it among the particle's other terms). The particle
// is named by its place in the pooled sums.
struct HeatShare {
  uint32_t particle = 0;
  uint32_t cell = 0;
  float value = 0.0f;
};

// The fields of a fluid sample that decide whether a pair is in range, and the flags that
// decide what it does, copied in the fluid grid's entry order so the pair search reads
// them side by side.
struct FluidReach {
  float distance = 0.0f;
  float cohesion_distance = 0.0f;
  float expansion = 0.0f;
  uint8_t gas = 0;
  uint8_t held = 0;          // takes no push (its pressure still counts)
  uint8_t no_repulsion = 0;  // its repulsion is off: its pairs add nothing
  uint8_t bonded = 0;        // has bonds, one of which may turn a pair's repulsion off
};

// A fluid pair as the pressure-response pass needs it, by fluid-grid entry, lower
// particle first (pairs of two gases, and pairs whose repulsion is off, are not kept for
// that pass).
struct FluidResponsePair {
  uint32_t first = 0;
  uint32_t second = 0;
  Vec2 direction{1.0f, 0.0f};
  float weight = 0.0f;
};

// An item of a band's list of the fluid walk's terms for an earlier band (pairs across the
// cut between them, as the later band met them). A term is the earlier band's entry's side
// of the force pass: `entry`, `push`, `load`. When the pair also takes part in the
// pressure-response pass (FLUID_CROSSING_RESPONDS set in `entry`), the next item is what that
// pass needs of it: the other entry in `entry`, the direction in `push`, the weight in `load`.
// Sixteen bytes: the gas, cut thinner than a row of cells, keeps a term for about a third
// of its pairs.
struct FluidCrossing {
  uint32_t entry = 0;
  Vec2 push{0.0f, 0.0f};
  float load = 0.0f;
};
inline constexpr uint32_t FLUID_CROSSING_RESPONDS = 0x80000000u;

// A stretch of the fluid walk's row order that one thread walks (cells
// fluid_cell_order[begin .. end)): how many candidate pairs it met and how many terms it
// kept for earlier bands (the earliest of them `first_target`). Its lists, in walk order,
// are its runs of the world's fluid block stores: for its terms, one list for each of the
// few bands just before it and one for all further ones. A cache line each: the bands' threads
// write side by side.
struct alignas(64) FluidBand {
  uint32_t begin = 0;
  uint32_t end = 0;
  uint64_t pairs = 0;
  uint64_t crossing_count = 0;  // the terms it kept for earlier bands
  uint32_t first_target = 0;
  uint32_t walked = 0;  // set (atomically) once its walk is done, when walk and merge share a pass
};

// What one run of particles gave the thermal stage: whether any of them pushes, expands
// or lifts, and the largest |radius| and expansion of their repulsion samples.
struct ThermalRunSummary {
  bool active_non_fluid = false, expanding = false, buoyant = false;
  bool upright = true;  // every buoyancy sample's up is along y or zero (see thermal_forces)
  float radius = 0.0f;
  float expansion = 0.0f;
};

// What one run of particles gave the fluid path: the maxima of its fluids' samples.
struct FluidRunSummary {
  float expansion = 0.0f, reach = 0.0f, liquid_reach = 0.0f;
  bool finite = true;
  bool gases_only = true;    // no liquid among the run's fluids
  bool liquids_only = true;  // no gas among the run's fluids
};

// One bond as the position solver sees it (one per bond: body indices, like particle
// indices, stay far below 2^32).
struct BondConstraint {
  uint32_t first_body = 0;
  uint32_t second_body = 0;
  float rest = 0.0f;
  uint8_t first_held = 0;
  uint8_t second_held = 0;
  uint16_t level = 0;  // the solver's schedule, in what would be padding
};
static_assert(sizeof(BondConstraint) == 16);

// What the step's break test needs of one bond besides the two velocities, which the
// bonds before it change: found for all bonds at once, side by side, so that the walk in
// list order reads one small record a bond instead of two particle records and the kinds.
// Each end's top bit says whether that particle is held; a first end of all ones marks a
// bond that is dropped without a test (an end out of range, or its rule no longer holds).
// A settling bond, which the test does not break, has an infinite break force.
struct BondKeepTerms {
  uint32_t first = 0;
  uint32_t second = 0;
  Vec2 normal{0.0f, 0.0f};  // unit, from the second end to the first
  float break_force = 0.0f;
  float reduced_mass = 0.0f;
};
static_assert(sizeof(BondKeepTerms) == 24);

// What the break test's terms take of a pair of kinds: their bond rule (-1: none), their
// masses, and the reduced mass of two ends neither of which is held.
struct KeepKindPair {
  int32_t rule = -1;
  float first_mass = 0.0f;
  float second_mass = 0.0f;
  float reduced_mass = 0.0f;
};

// One thread's scratch for putting a piece of the step's break test in order (see
// bond_keep_order.h): the last bond of each body met so far in the piece, by body from the
// piece's lowest; entries carry the piece's stamp, so that a new piece needs no clearing.
struct KeepOrderScratch {
  std::vector<uint32_t> last;  // stamp << 16 | offset in the piece
  uint32_t stamp = 0;
};

// Scratch of closing up a long bond list on the pool (see bond_close_up.cpp): by piece of
// the list, its kept bonds, of them those below the count asked for and those with
// constraints, the place of its first kept bond and where its bonds set aside start; then
// the bonds set aside, with their constraints and places.
struct BondCloseUpScratch {
  std::vector<uint32_t> kept;
  std::vector<uint32_t> counted;
  std::vector<uint32_t> constrained;
  std::vector<std::size_t> place;
  std::vector<std::size_t> aside;
  std::vector<Bond> bonds;
  std::vector<BondConstraint> constraints;
  std::vector<uint32_t> places;
  std::vector<std::vector<uint32_t>> dropped;  // by piece: the dropped bonds' places
  std::size_t dropped_room = 0;
};

// Eight bonds of one level of the bond passes' schedule, as the passes take them side by
// side: no body is shared among them. A lane without a bond of its own (past a level's last
// bond, or whose bond broke since) repeats one of the group's own lanes; a repeated lane
// computes and writes what that lane does, so it changes nothing. Each end is the byte
// offset of its body's record (pose and velocity records have one size), so that the
// passes reach an end without scaling its index.
inline constexpr uint32_t BODY_RECORD_BYTES = 16;
struct BondLanes {
  uint32_t first_end[8];
  uint32_t second_end[8];
  float rest[8];
  uint8_t first_held = 0;   // one bit per lane
  uint8_t second_held = 0;
  uint8_t own = 0;          // one bit per lane holding a bond of its own
  // A lane's bond joins a body to itself, or no lane holds a bond any more: the passes take
  // the group's own lanes one at a time.
  uint8_t lane_by_lane = 0;
};

// The bond passes' groups dealt out to the pool's threads in parts by band of bodies (see
// bond_parts.h): each part's groups in group order, and for each group the groups of other
// parts it must wait for. `parts` 0: not made for the groups there are; else made for the
// first `dealt` groups, and groups appended since are dealt on to the parts as they come.
struct BondParts {
  uint32_t parts = 0;
  uint32_t dealt = 0;                 // groups dealt out
  std::vector<uint32_t> groups;       // part after part, each with room after its own
  std::vector<uint32_t> part_starts;  // each part's first entry in `groups`, then the end
  std::vector<uint32_t> part_ends;    // each part's end of entries in use
  std::vector<uint32_t> wait_starts;  // by group: its first wait in `waits`
  std::vector<uint32_t> wait_ends;    // by group: the end of its waits
  std::vector<uint32_t> waits;        // entry in `groups` * 2, + 1 for its previous pass
  uint32_t waits_left = 0;            // of them, in no group's list any more
  std::vector<uint8_t> part_of;       // by group
  std::vector<uint32_t> entry_of;     // by group: its entry in `groups`
  std::vector<uint32_t> stamps;       // by entry: passes done, counted from `stamp_base`
  std::vector<uint8_t> awaited;       // by entry: 1 where a group of another part waits on it
  // Whether the next run marks the awaited groups as their batches take them (see
  // run_bond_parts).
  bool mark_as_taken = false;
  uint32_t stamp_base = 0;
  // By body whose groups lie in two parts: its first and last dealt group; and by body,
  // scratch of dealing (none between deals).
  std::vector<uint32_t> body_first, body_last, body_seen;
  std::vector<uint32_t> spare;  // scratch of making room and of listing waits
  // The bands of bodies the groups were made in (1: one band): each bucket of
  // 1 << `bucket_shift` bodies' band.
  uint32_t bands = 1;
  uint32_t bucket_shift = 0;
  std::vector<uint32_t> bucket_counts;  // scratch of cutting them
  std::vector<uint8_t> bucket_bands;
  // By body: not 0 once a bond of another band than its own has it as an end (its groups
  // then lie in two parts). Set as the groups are made; `turned` lists the bodies that
  // turned so after the parts were dealt, whose dealt groups no wait was listed at yet.
  std::vector<uint8_t> body_mixed;
  std::vector<uint32_t> turned;
};

// ---- records of the passes built on top of the step ------------------------------------

struct LightningBolt {
  std::vector<Vec2> points;
  std::vector<std::vector<Vec2>> branches;
  float life = 0.15f;
};

struct RayRequest {
  Vec2 origin{0.0f, 0.0f};
  Vec2 direction{1.0f, 0.0f};
  uint64_t source = 0;
  uint32_t seed = 0;
};

struct RayPath {
  float x0 = 0.0f, y0 = 0.0f, x1 = 0.0f, y1 = 0.0f;
  float life = 1.0f;
};

struct ReactionTransaction {
  std::array<std::string_view, 6> products{};
  std::array<uint64_t, 6> reactants{};
  uint64_t initiator = 0;
  float violent_speed = 0.0f;
  float violent_offset = 0.0f;
  float energy = 0.0f;
  uint8_t reactant_count = 0;
  uint8_t product_count = 0;
  bool clear_charge = false;
  bool violent = false;
};

struct ReactionScratch {
  std::vector<uint8_t> consumed;
  std::vector<uint8_t> kept;
  std::vector<ReactionTransaction> pending_transactions;
  std::vector<std::vector<uint64_t>> kind_members;         // one list per kind
  std::vector<double> previous_clocks;
  std::vector<std::vector<uint64_t>> reaction_candidates;  // one list per reaction
  std::vector<uint64_t> reaction_neighbours;
  std::vector<std::vector<std::string_view>> bond_partner_kinds;
};

struct ChargeScratch {
  // The contact search of each run of particles (pooled in large worlds): the contacts it
  // found and the new ones among them, taken in run order afterwards.
  struct ContactRun {
    std::vector<uint32_t> partners;  // the run's rows, particle after particle
    std::vector<ParticlePair> fresh;
    uint32_t first = 0;    // where the run's rows start among all rows
    bool charged = false;  // whether one of its particles held a discharge's charge before
    bool crossed = false;  // whether one of its particles left its cell of the contact grid
    uint32_t moved_points = 0;  // how many of them left their points in the contact grid
    std::vector<uint32_t> crossers;  // those that left their cells of the contact grid, ascending
    bool same_kinds = false;  // whether its particles' contact distances and gas flags held
    std::vector<uint32_t> candidates;  // the entries of a seeker's cells that pass the search's tests
    std::vector<uint32_t> groups;      // a seeker's groups of eight entries (see list_groups)
    // The entries each of its particles could meet in the next call if nothing moves
    // (see find_contacts): particle r * run + k's are near[near_rows[k] .. near_rows[k + 1]).
    std::vector<uint32_t> near;
    std::vector<uint32_t> near_rows;
  };
  std::vector<ContactRun> contact_runs;
  // The room every run's partner and new-contact lists keep (see prepare_run_lists).
  std::size_t partner_room = 0;
  std::size_t fresh_room = 0;
  // The contact grid's entries as the search reads them, and for each of its cells whether
  // every entry is gas (a gas particle then finds its partners there past its own index).
  ChargeLanes entries;
  std::vector<uint8_t> cell_all_gas;
  std::vector<uint32_t> crossers;  // every run's crossers, in run order
  // The contact grid's cells after its last build: cells that points leave stay as empty
  // cells until the next build.
  std::size_t contact_cells_built = 0;
  // Whether the runs' near lists hold for the next call, and what they were listed with:
  // the elapsed time and the change of any particle's velocity they allow for.
  bool near_listed = false;
  float near_reach_time = 0.0f;
  float near_allowance = 0.0f;
  float next_allowance = 2.0f;  // grows when velocities outgrew the last lists'
  // Which call of the pair this is, and for each of the two whether its lists served the
  // call after and how many calls it still waits before listing again.
  uint32_t near_calls = 0;
  std::array<bool, 2> near_served{true, true};
  std::array<uint32_t, 2> near_retry{0, 0};
  // For each of the two calls, whether its last call moved most points and some point left
  // its cell of the contact grid (which the call then built again).
  std::array<bool, 2> build_expected{false, false};
  // Whether the last contact search's new contacts are still to pool (see
  // find_charge_contacts).
  bool pooling_due = false;

  // charge, reactions, rays: discharge bookkeeping. A particle counts as visited by the
  // running search when its mark equals `stamp`, so no search clears the marks.
  std::vector<uint32_t> marks;
  uint32_t stamp = 0;
  std::vector<uint64_t> path;
  std::vector<Vec2> path_points;
  struct Share {
    uint64_t particle = 0;
    float amount = 0.0f;
  };
  std::vector<Share> spread;  // stack of the spread after a discharge
  std::vector<uint64_t> collected;
};

// charge, reactions, rays: what a tracer returns (targets: one per ray, 0xFFFFFFFF for
// none; segments: x0, y0, x1, y1 of the recorded rays in travel order).
struct RayTraceResults {
  std::vector<uint32_t> targets;
  std::vector<std::array<float, 4>> segments;
};

// An opaque particle as the CPU ray tracer tests it.
struct RayTarget {
  Vec2 position{0.0f, 0.0f};
  float radius = 0.0f;
  float absorption = 0.0f;
  uint32_t particle = 0;
};

// The CPU ray tracer's reused storage beside its cell lists: the opaque particles, and one
// flag per cell of the occupied range telling whether any of its 3 x 3 cells holds one.
struct RayTraceScratch {
  std::vector<RayTarget> targets;
  std::vector<uint8_t> near;
  int32_t near_x = 0;  // cell coordinates of near[0]
  int32_t near_y = 0;
  int32_t near_width = 0;
  int32_t near_height = 0;
};

// Grows one side branch of a lightning bolt into `branches` (the drawing side's generator).
using BoltBrancher = void (*)(std::vector<std::vector<Vec2>>& branches, Vec2 start,
                              Vec2 direction, float length, uint32_t kind, uint32_t seed);

// ---- the step's stages ---------------------------------------------------------------

enum class ForceStage : uint8_t {
  prepare = 0,
  gpu_submit_gravity_attraction = 1,
  buoyancy = 2,
  thermal_repulsion = 3,
  walls_fluid = 4,
  polarity_charge_brownian = 5,
  pressure = 6,
  heat_charge_leak = 7,
  velocities_bonds = 8,
};
inline constexpr std::size_t FORCE_STAGE_COUNT = 9;
// Stage names as the benchmark report writes them, in stage order.
inline constexpr std::array<std::string_view, FORCE_STAGE_COUNT> FORCE_STAGE_NAMES = {
    "prepare",  "gpu_submit_gravity_attraction", "buoyancy",
    "thermal_repulsion", "walls_fluid", "polarity_charge_brownian",
    "pressure", "heat_charge_leak", "velocities_bonds"};

inline constexpr std::size_t PARTICLE_CAPACITY = 100000;
inline constexpr std::size_t BOND_CAPACITY = 300000;

struct World {
  const KindTable* kinds = nullptr;
  GpuFluidLink gpu_fluids;
  std::vector<Vec2> thermal_cache;
  std::vector<RepulsionSample> repulsion_samples;
  std::vector<BuoyancySample> buoyancy_samples;
  std::vector<uint32_t> particle_kind_indices;
  std::vector<uint8_t> kind_run_flags;  // per run of the refresh: the sorts of kinds it met
  bool kinds_with_gas = false;     // as of the last refresh of the indices
  bool kinds_without_gas = false;
  bool kinds_polar = false;             // a kind with a water distance
  bool kinds_brownian = false;          // a kind with Brownian kicks
  bool kinds_solid_or_granular = false;
  // Set while nothing can change a particle's kind or the number of particles (the part of
  // a physics substep after its particle step refreshed the indices): the passes then keep
  // the indices as they are instead of reading every particle's kind again.
  bool kind_indices_held = false;
  std::vector<uint8_t> attraction_kinds;
  std::vector<uint8_t> attraction_lead_kinds;
  std::vector<uint32_t> attraction_members;
  // Scratch of listing the attraction inputs on the pool: each kind's column among the
  // attracting kinds, per block of particles where its members go in each column, and
  // the box of cells its members of each column fill.
  std::vector<uint32_t> attraction_columns;
  std::vector<uint32_t> attraction_block_places;
  std::vector<CellBox> attraction_block_boxes;
  std::vector<CollisionSample> collision_samples;
  std::vector<ChargeSample> charge_samples;
  std::vector<HeatSample> heat_samples;
  std::vector<uint8_t> bond_candidate_flags;
  std::vector<BondConstraint> bond_scratch;
  std::vector<uint8_t> bond_kept;  // whether each bond passed the bond pass's test
  std::vector<BondKeepTerms> bond_keep_terms;
  std::vector<uint32_t> bond_keep_found;  // by piece of the terms: found yet
  std::vector<uint16_t> bond_keep_order;  // by place in the terms: the bond's offset in its piece
  std::vector<KeepKindPair> bond_keep_pairs;  // by first kind times the kinds' count plus the second
  std::vector<KeepOrderScratch> bond_keep_scratch;  // one a thread finding the terms
  // Whether the last test's terms met a bond whose rule reads the temperatures (a maximum
  // temperature): such a list's test waits for the heat rather than running beside it.
  bool bond_rules_read_temperatures = false;
  BondCloseUpScratch bond_close_up;
  // The capture prune's kept bonds' ends by range of particles, piece by piece of the list,
  // and each piece's range starts (see keep_capturing_bonds).
  std::vector<uint64_t> bond_prune_ends;
  std::vector<uint32_t> bond_prune_starts;
  // The bond passes' schedule: each body's level, each level's next place among the
  // groups' lanes (while scheduling; and each piece of the list's, where pieces place their
  // bonds side by side), the bonds in groups level by level, each listed bond's
  // lane (group * 8 + lane; bonds captured since the last pass at the end, unplaced), kept
  // in step with the list by the bond code's own edits, and the lanes left without a bond of
  // their own when the groups were last made afresh.
  std::vector<uint16_t> bond_body_levels;
  std::vector<uint32_t> bond_level_starts;
  std::vector<uint32_t> bond_piece_places;
  std::vector<BondLanes> bond_lanes;
  std::vector<uint32_t> bond_places;
  std::size_t bond_spare_lanes = 0;
  BondParts bond_parts;
  std::vector<Particle> particles;
  std::vector<Bond> bonds;
  std::vector<uint8_t> bond_counts;
  std::vector<BondSlots> bond_slots;
  std::vector<uint8_t> repulsion_disabled;
  GravityTree gravity_tree;
  // The CPU fluid path's candidate pairs (`FluidPair`) are not stored whole: it counts
  // them and keeps what its second pass needs (`fluid_responses` and the bands' kept terms).
  uint64_t fluid_pair_count = 0;
  // Each fluid particle's expansion, as its temperature gives it, and its held flag (the rest
  // of what the walk reads of it comes from its kind). The layout reads them by particle,
  // in the walk's order: the flag from here spares it a line of the particle's record.
  std::vector<FluidListing> fluid_listings;
  std::vector<FluidRunSummary> fluid_run_summaries;
  std::vector<uint32_t> fluid_run_starts;  // first place of each run's fluids in the grid
  // Each run's fluid particles and their points, from the run's first particle's place on;
  // once the fluid grid is built, the walk's particles and points by slot.
  std::vector<uint32_t> fluid_staged_members;
  std::vector<Vec2> fluid_staged_points;
  std::vector<ThermalRunSummary> thermal_run_summaries;
  std::vector<float> pressure_entry_masses;  // masses in the pressure grid's entry order
  std::vector<uint32_t> pressure_run_starts;   // first grid input of each run of particles
  // The pressure cells laid out by row over the main grid's (see PressureRows), and each
  // main entry's quarter while they are laid out.
  std::vector<uint32_t> pressure_row_starts;
  std::vector<uint8_t> pressure_entry_quarters;
  std::vector<std::vector<WallPush>> wall_push_runs;  // pushed particles, per run of particles
  std::size_t wall_push_room = 0;                     // room kept in each run's list
  std::vector<PressureEntry> pressure_entries;
  std::vector<float> heat_changes;
  std::vector<float> heat_exposures;
  ReactionScratch reaction_scratch;
  std::vector<uint64_t> changed_particles;
  std::vector<std::vector<ParticlePair>> contact_chunks;
  CollisionLanes collision_entries;
  std::vector<CollisionMotion> collision_motions;  // by particle, copied into the lanes
  std::vector<GridPart> collision_grid_parts;  // the impact-heat grid's numbering, by run
  // Per cell of the impact-heat grid, eight to a cell: the highest particle of each cell
  // around it but itself, in `around` order (0 where no cell is).
  std::vector<uint32_t> collision_cell_tops;
  std::vector<uint32_t> collision_contact_counts;  // each particle's touching pairs with higher ones
  std::vector<uint8_t> collision_walls;            // whether each particle is in wall contact
  // Each chunk's candidates of one cell that pass the distance bound (entries), side by side.
  std::vector<uint32_t> collision_candidates;
  std::vector<float> collision_heats;  // each particle's impact heat in the last pass
  std::vector<float> collision_wall_heats;  // each particle's heat of a new wall bounce
  // The impact heats each chunk's search met (one run per chunk): those of its own
  // particles, and those of their higher partners. Gathered after the search: each chunk's
  // own terms, and the partners' terms by the partners' chunks (with their first places).
  ImpactTerms collision_own_strikes;
  ImpactTerms collision_partner_strikes;
  std::vector<ImpactHeatTerm> collision_own_terms;
  std::vector<uint32_t> collision_own_starts;
  std::vector<ImpactHeatTerm> collision_gathered_terms;
  std::vector<uint32_t> collision_gathered_starts;
  std::vector<uint32_t> collision_chunk_rows;  // each chunk's entries of the new contact set
  std::vector<float> collision_chunk_radii;    // the largest radius among each chunk's particles
  ChargeScratch charge_scratch;
  std::vector<float> charge_changes;
  // Per run of particles: its givers, each with its loss, its share and its receivers.
  std::vector<std::vector<uint32_t>> leak_receiver_runs;
  std::size_t leak_receiver_room = 0;  // room kept in each run's list
  std::vector<LightningBolt> lightning;
  std::vector<RayPath> ray_paths;
  std::vector<RayRequest> ray_requests;
  std::vector<uint32_t> ray_hits;
  std::vector<Vec2> accelerations;
  SpatialGrid grid;
  // The particles that left their cells of `grid` since its lists were built, found by
  // the step's first pass: run r of its runs notes its own from place r * KIND_RUN on, and
  // they are then gathered to the front, ascending.
  std::vector<uint32_t> grid_movers;
  std::vector<uint32_t> grid_mover_counts;
  // One grid per kind (empty for kinds that do not attract now), keyed by (cell, kind): a
  // grid of one kind finds its cells through a dense table instead of hashing.
  std::vector<SpatialGrid> attraction_cells;
  std::vector<AttractionRows> attraction_rows;  // the same entries by rows, one per kind
  SpatialGrid bond_grid;
  // The bond capture's pairs within reach, one list per run of the grid's members.
  std::vector<std::vector<ParticlePair>> capture_runs;
  std::size_t capture_run_room = 0;  // room kept in each run's list
  // The charge exchange's contact grid: every particle at its own index.
  SpatialGrid contact_grid;
  SpatialGrid fluid_grid;
  SpatialGrid charge_grid;
  SpatialGrid pressure_grid;
  SpatialGrid charged_grid;  // the charged particles alone, for the charge repulsion
  std::vector<float> charged_entry_charges;  // their charges in that grid's entry order
  std::vector<uint32_t> charged_cell_order;  // its cells in row order
  std::vector<uint32_t> charged_run_starts;  // first grid input of each run of particles
  std::vector<Vec2> brownian_kicks;      // each kicked particle's kick
  std::vector<uint8_t> brownian_kicked;  // whether the particle is kicked this step
  std::vector<uint8_t> swimmer_turns;    // whether the particle steers this step
  std::vector<uint32_t> swimmer_run_starts;  // steering swimmers before each run of particles
  // The last step had swimmers to steer: the next one then leaves the bonds' break-test
  // terms to the velocity stage, which throws terms found earlier away where swimmers steer.
  bool swimmers_last_step = false;
  std::vector<uint32_t> brownian_run_starts;  // kicked particles before each run of particles
  std::vector<uint32_t> polar_run_counts;     // polar particles per run of particles
  // The previous call's charge contacts, and the rows the next call fills (between calls
  // they mean nothing).
  std::array<ContactRows, 2> charge_contacts;
  PairSet contact_pairs;
  SpatialGrid ray_grid;
  std::array<double, FORCE_STAGE_COUNT> force_stage_ms{};
  AdvancedPerformanceSettings advanced;
  uint64_t ray_cursor = 0;
  uint64_t lightning_bolts = 0;
  float thermal_clock = 0.0f;
  float charge_clock = 0.0f;
  float fluid_cell_size = 0.66f;
  float gravity_strength = 1.0f;
  float gravity_falloff = 2.0f;
  float pressure_heating_strength = 1.0f;
  float material_repulsion_strength = 1.0f;
  float collision_heat_strength = 1.0f;
  float time_scale = 1.0f;
  uint32_t rng = RNG_START;
  bool bonds_formed = false;
  LossyPhysicsSettings lossy;
  bool kinds_changed = false;
  bool life_velocities_changed = false;
  bool gpu_fluid_forces = true;
  bool paused = false;
  uint8_t liquid_fidelity = 5;

  // Step-private scratch beyond the named tables: kept here so the step allocates nothing.
  std::vector<uint32_t> kind_counts;
  std::vector<std::vector<AttractionPartner>> attraction_partners;  // one list per kind
  std::vector<float> gravity_masses;
  std::vector<FluidResult> gpu_fluid_results;
  // The pairs that exchange heat, per run of main-grid cells, in walk order, as words
  // (see the conduction's walk).
  RunBlocks<uint32_t, 1024> heat_pair_runs;
  std::vector<uint32_t> heat_cell_marks;  // per main-grid cell: its particles' sums shared
  // The pooled walk's bands: every line's (column's, row's or run of cells') weight, then
  // every line's particles, and each line's band, the three cuts' lines one after the
  // other; each cell's band, the cells by band (by number within one), the shared
  // particles each run names per shard, and the terms each band sets aside for those
  // particles, by shard (with the room every band's list keeps, as for run lists).
  std::vector<double> heat_line_sums;
  std::vector<uint32_t> heat_line_bands;
  std::vector<uint32_t> heat_cell_bands;
  std::vector<uint32_t> heat_cell_order;
  // Bands of lines: each cell's first place in the pooled sums, by cell and in band order.
  std::vector<uint32_t> heat_cell_places;
  std::vector<uint32_t> heat_order_places;
  std::vector<uint32_t> heat_run_shares;
  std::vector<std::vector<HeatShare>> heat_band_shares;
  std::size_t heat_band_share_room = 0;
  uint32_t heat_cut_axis = 2;  // how the walk's bands were last chosen to be cut
  uint32_t heat_cut_age = 0;   // pooled walks since
  // The CPU fluid path's per-entry copies and sums, by slot (fluid_grid's entries with the
  // cells in row order), the cells in that order, each cell's first slot, and the bands
  // the walk is cut into on the pool.
  std::vector<FluidSample> fluid_entry_samples;
  std::vector<Vec2> fluid_entry_acc;
  std::vector<float> fluid_entry_load;
  std::vector<uint32_t> fluid_cell_order;
  std::vector<uint32_t> fluid_cell_slot;
  std::vector<uint32_t> fluid_band_slot;  // each band's first slot, then the slots' count
  std::vector<uint64_t> fluid_cell_work;  // the walk's work of each cell, in walk order
  std::vector<uint64_t> fluid_block_work;  // ... summed per block of cells the layout takes
  // Per particle: the pairs the last pooled fluid walk met while walking it (capped), which
  // weighs the next cuts.
  std::vector<uint16_t> fluid_pairs_met;
  std::vector<FluidBand> fluid_bands;
  // Per band: the response pairs its walk kept, the terms it kept for earlier bands (in
  // lists by how far back their band lies; an item after a term may carry its pair's
  // response data), and the response pairs of the terms the later bands kept for it.
  RunBlocks<FluidResponsePair> fluid_responses;
  RunBlocks<FluidCrossing> fluid_crossings;
  RunBlocks<FluidResponsePair> fluid_crossing_responses;
  std::vector<FluidReach> fluid_entry_reach;  // one per entry of fluid_grid, by slot
  std::vector<uint8_t> pass_flags;

  // charge, reactions, rays
  BoltBrancher bolt_brancher = nullptr;       // set by the frame loop; null: bolts get no branches
  std::vector<Particle> reaction_products;    // products that need new records, in order
  std::vector<uint64_t> reaction_remap;       // old index -> new index while compacting
  // Bond partners' kind indices per particle, flat (partners of i in
  // [bond_start[i], bond_start[i + 1])), so emptying the step tables frees no inner lists.
  std::vector<uint32_t> reaction_bond_start;
  std::vector<uint32_t> reaction_bond_kinds;
  RayTraceResults ray_results;
  RayTraceScratch ray_scratch;
};

// A World over the loaded registry's kinds.
World make_world();
// A World over `kinds`, which must outlive it.
World make_world(const KindTable& kinds);

// Empties particles and bonds and the step tables; keeps settings, flags and `rng`.
void clear(World& w);
// Empties every scratch table and cell map that carries no meaning across edits.
void clear_step_tables(World& w);

// Rebuilds `w.grid` over every particle (held ones included) with cell size `cell`.
void rebuild_grid(World& w, float cell);

// Registry kind index of every particle, into `w.particle_kind_indices`, and whether any
// particle is gas and any is not (`kinds_with_gas`, `kinds_without_gas`), and whether any is
// of a polar, a Brownian, a solid or granular kind (`kinds_polar`, `kinds_brownian`,
// `kinds_solid_or_granular`).
void refresh_kind_indices(World& w);
// The same in runs of KIND_RUN particles, for a pass that does more with each run's
// particles: begin_kind_indices sizes the tables, each run r then refreshes its particles'
// indices (in any order, on any thread), and finish_kind_indices sets the flags.
inline constexpr std::size_t KIND_RUN = 256;
std::size_t begin_kind_indices(World& w);  // returns the number of runs
void refresh_kind_index_run(World& w, std::size_t r);
void finish_kind_indices(World& w);
// The same, unless `w.kind_indices_held` says the last refresh still holds.
void ensure_kind_indices(World& w);
// Each of the first `kinds` kinds' particle count, from w.particle_kind_indices, into
// w.kind_counts (sized to `kinds`).
void count_kinds(World& w, std::size_t kinds);

// The heading of a new particle: random for tumbling and polar kinds, else 0 (no draw).
float initial_spin_angle(const KindTable& kinds, std::string_view kind, uint32_t& rng);

// Appends particles j in [start, end) on the 64-column smoke-test lattice.
void extend_particles_from_pattern(std::vector<Particle>& particles,
                                   std::span<const std::string_view> kinds, uint64_t start,
                                   uint64_t end);

// True when every particle has a finite position, velocity and temperature.
bool first_non_finite_particle(std::span<const Particle> particles);

// charge, reactions, rays (charge_exchange.cpp, registry_reaction_table.cpp)
struct WorldBounds;
// Gas contacts pool charge; charged particles discharge along particle paths, long jumps
// leave lightning bolts. `dt`: seconds since the previous call.
void update_charge(World& w, const WorldBounds& bounds, float dt);
// update_charge in two halves, for a caller with work of its own beside the second: the
// contact search (on the pool in large worlds), then the pooling of the new contacts'
// charge and the discharges, on one thread, which touch of the particles only their charges
// (and read their places) and of the rest only the random source and the discharges' own
// grids and bolts.
void find_charge_contacts(World& w, const WorldBounds& bounds, float dt);
void pool_charge_and_discharge(World& w, const WorldBounds& bounds);
// The registry's reaction table applied once per frame; `dt_ms`: the frame time in ms.
bool apply_reactions(World& w, const WorldBounds& bounds, float dt_ms);

}  // namespace sorvane
