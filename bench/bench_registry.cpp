// The registry lookups the physics step makes most, per particle and per pair: the kind
// index of an interned id (found by address) or of other text (one hash probe), then mass, the liquid test and the bond rule by
// index; the id-taking forms for comparison; and a full load of the embedded tables.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "particle_data/particle_registry.h"

namespace sorvane {
namespace {

// A particle-like stream of kind ids: every kind in turn, as the step would see them.
std::vector<InternedId> particle_kinds(std::size_t count) {
  const ParticleRegistry& r = particle_registry();
  std::vector<InternedId> kinds(count);
  for (std::size_t i = 0; i < count; ++i) kinds[i] = r.ids[(i * 7) % r.ids.size()];
  return kinds;
}

void BM_KindIndex(benchmark::State& state) {
  const ParticleRegistry& r = particle_registry();
  std::vector<InternedId> kinds = particle_kinds(4096);
  for (auto _ : state) {
    std::uint32_t sum = 0;
    for (InternedId id : kinds) sum += kind_index(r, id);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kinds.size()));
}
BENCHMARK(BM_KindIndex);

// Ids that are not the registry's own copies (read from a file, say) take the hash path.
void BM_KindIndexOfOtherText(benchmark::State& state) {
  const ParticleRegistry& r = particle_registry();
  std::vector<std::string> texts;
  for (InternedId id : particle_kinds(4096)) texts.emplace_back(id);
  for (auto _ : state) {
    std::uint32_t sum = 0;
    for (const std::string& id : texts) sum += kind_index(r, id);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_KindIndexOfOtherText);

void BM_MassAndLiquidByIndex(benchmark::State& state) {
  const ParticleRegistry& r = particle_registry();
  std::vector<KindIndex> kinds;
  for (InternedId id : particle_kinds(4096)) kinds.push_back(kind_index(r, id));
  for (auto _ : state) {
    float m = 0.0f;
    int liquids = 0;
    for (KindIndex k : kinds) {
      m += mass(r, k);
      liquids += is_liquid(r, k);
    }
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(liquids);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kinds.size()));
}
BENCHMARK(BM_MassAndLiquidByIndex);

void BM_MassAndLiquidById(benchmark::State& state) {
  std::vector<InternedId> kinds = particle_kinds(4096);
  for (auto _ : state) {
    float m = 0.0f;
    int liquids = 0;
    for (InternedId id : kinds) {
      m += ParticleRegistry::mass(id);
      liquids += ParticleRegistry::is_liquid(id);
    }
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(liquids);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kinds.size()));
}
BENCHMARK(BM_MassAndLiquidById);

void BM_BondRuleByIndex(benchmark::State& state) {
  const ParticleRegistry& r = particle_registry();
  std::vector<KindIndex> kinds;
  for (InternedId id : particle_kinds(4097)) kinds.push_back(kind_index(r, id));
  for (auto _ : state) {
    int found = 0;
    for (std::size_t i = 0; i + 1 < kinds.size(); ++i) {
      found += bond_rule(r, kinds[i], kinds[i + 1]) != nullptr;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kinds.size() - 1));
}
BENCHMARK(BM_BondRuleByIndex);

void BM_BondRuleById(benchmark::State& state) {
  std::vector<InternedId> kinds = particle_kinds(4097);
  for (auto _ : state) {
    int found = 0;
    for (std::size_t i = 0; i + 1 < kinds.size(); ++i) {
      found += ParticleRegistry::bond_rule(kinds[i], kinds[i + 1]) != nullptr;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kinds.size() - 1));
}
BENCHMARK(BM_BondRuleById);

void BM_TransitionProximity(benchmark::State& state) {
  const ParticleRegistry& r = particle_registry();
  std::vector<KindIndex> kinds;
  for (InternedId id : particle_kinds(4096)) kinds.push_back(kind_index(r, id));
  for (auto _ : state) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      sum += transition_proximity(r, kinds[i], static_cast<float>(i % 1200) - 100.0f);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kinds.size()));
}
BENCHMARK(BM_TransitionProximity);

void BM_LoadEmbeddedTables(benchmark::State& state) {
  for (auto _ : state) {
    Result<ParticleRegistry> r = ParticleRegistry::load_embedded();
    benchmark::DoNotOptimize(r.ok());
  }
}
BENCHMARK(BM_LoadEmbeddedTables)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sorvane

BENCHMARK_MAIN();
