// Argument binding; see kernel_args.h.
#include "kernels/kernel_args.h"

#include "base/stop.h"

namespace tarvik {

void push_entry(BoundEntries& e, const BoundEntry& entry) {
  // Entries go inline only until the heap is first used; from then on all additions go to the
  // heap, so the entries are never split between the two.
  if (e.count < e.inline_entries.size() && e.heap.empty()) {
    e.inline_entries[e.count++] = entry;
    return;
  }
  // On the eleventh entry the ten inline ones are copied over first, so index i still means the
  // i-th entry added.
  if (e.heap.empty()) e.heap.assign(e.inline_entries.begin(), e.inline_entries.begin() + e.count);
  e.heap.push_back(entry);
  ++e.count;
}

BoundEntry entry_at(const BoundEntries& e, uint32_t i) {
  if (i >= e.count) sorvane::stop("bound entry index out of range");
  return e.heap.empty() ? e.inline_entries[i] : e.heap[i];
}

void bind_argument(const LayoutEntry& slot, const DeviceArray& arg, Dispatch& d) {
  // The check runs on both back ends, although only the GPU one records an entry.
  if (arg.backend != d.backend) {
    sorvane::stop(slot.kind == BindingKind::StorageReadWrite
                      ? "Invalid mutable buffer slice/dispatch type combination"
                      : "Invalid buffer slice/dispatch type combination");
  }
  if (arg.backend == BackendKind::gpu) {
    // The entry covers the whole array and keeps a raw pointer, so the array's buffer must outlive
    // the use of `d`.
    push_entry(d.entries, BoundEntry{slot.group, slot.binding, slot.kind,
                                     GpuBufferRange{arg.gpu.get(), 0, byte_size(arg)}});
  }
}

void kernel_args_bind(KernelId id, std::span<const DeviceArray* const> args, Dispatch& d) {
  const KernelPipeline& k = kernel_pipeline(id);
  // The loop below indexes both lists with the same i, so their lengths must agree.
  if (args.size() != k.entries.size())
    sorvane::stop("argument list of " + std::string(k.entry) + " does not match its bindings");
  for (std::size_t i = 0; i < args.size(); ++i) bind_argument(k.entries[i], *args[i], d);
}

}  // namespace tarvik
