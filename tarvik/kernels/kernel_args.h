// Argument binding of one kernel launch on the GPU back end: each buffer argument becomes a
// bound entry (group, binding, kind, buffer range) of the dispatch, in binding order, after
// a check that it belongs to the dispatch's back end. The (group, binding, kind) of every
// argument come from the kernel table, so the bound entries always equal the layout.
//
// Data flow: the launch code opens a Dispatch on the kernel, calls kernel_args_bind with
// the kernel's buffers, and hands the Dispatch to the GPU device to build bind groups.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/compute_backend.h"
#include "kernels/kernel.h"
#include "kernels/kernel_table.h"

namespace tarvik {

struct GpuBufferRange {
  const void* buffer = nullptr;
  uint64_t offset = 0;
  uint64_t size = 0;
};

struct BoundEntry {
  uint32_t group = 0;
  uint32_t binding = 0;
  BindingKind kind = BindingKind::StorageReadWrite;
  GpuBufferRange buffer;
};

// Entries in the order they were added. Ten fit inline, which covers every argument list
// of the step; an eleventh moves them to the heap.
struct BoundEntries {
  std::array<BoundEntry, 10> inline_entries{};
  std::vector<BoundEntry> heap;
  uint32_t count = 0;
  bool on_heap() const { return !heap.empty(); }
};

void push_entry(BoundEntries& e, const BoundEntry& entry);
BoundEntry entry_at(const BoundEntries& e, uint32_t i);

struct Dispatch {
  BackendKind backend = BackendKind::cpu;
  const Kernel* kernel = nullptr;
  BoundEntries entries;
  void* recording = nullptr;  // GPU back end: the encoder's command recording
};

// Binds `args` (one per table row of `id`, in binding order) into `d`. A buffer of the
// other back end stops the program with "Invalid mutable buffer slice/dispatch type
// combination" (read-write argument) or "Invalid buffer slice/dispatch type combination".
void kernel_args_bind(KernelId id, std::span<const DeviceArray* const> args, Dispatch& d);

// The same for explicit entries (the single-binding kernels' launches).
void bind_argument(const LayoutEntry& slot, const DeviceArray& arg, Dispatch& d);

}  // namespace tarvik
