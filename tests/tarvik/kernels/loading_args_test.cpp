/*
 * Checks how kernel_args_bind turns a list of arrays into the bound entries of a Dispatch, and how
 * spirv_words recognises a module. The helpers build arrays for either back end, and MpropsArgs
 * hands them over in binding order, which the binder matches to the kernel's layout by position. A
 * GPU dispatch records one entry per array, a CPU dispatch records none, and an array of the other
 * back end ends the process. The list holds plain pointers, so the arrays must outlive the bind
 * call.
 */
#include "kernels/kernel_args.h"

#include <gtest/gtest.h>

#include <array>

namespace tarvik {
namespace {

// A stand-in for a device buffer: distinct handles, never dereferenced by the binder.
DeviceArray gpu_array(uint32_t element_size, uint32_t count) {
  // The static list keeps every allocation alive until the program ends. Otherwise a freed address
  // could be handed out again and two arrays would share a handle.
  static std::vector<std::shared_ptr<int>> owners;
  owners.push_back(std::make_shared<int>(0));
  DeviceArray a;
  a.backend = BackendKind::gpu;
  a.element_size = element_size;
  a.shape[0] = count;
  // The aliasing constructor shares ownership of the int but points at it as a buffer, so
  // releasing the array deletes an int and never runs a buffer's destructor.
  a.gpu = std::shared_ptr<sorvane::gpu::GpuBuffer>(
      owners.back(), reinterpret_cast<sorvane::gpu::GpuBuffer*>(owners.back().get()));
  return a;
}

DeviceArray cpu_array(uint32_t element_size, uint32_t count) {
  return array_zeroed(cpu_backend(), element_size, count, kUsageStorage);
}

struct MpropsArgs {
  DeviceArray world, local, poses, counts;
  // The pointers lead into this object, so the list is valid only while the object stays where it
  // is.
  std::array<const DeviceArray*, 4> list() const { return {&world, &local, &poses, &counts}; }
};

MpropsArgs gpu_mprops() {
  return {gpu_array(24, 10), gpu_array(24, 10), gpu_array(16, 10), gpu_array(92, 1)};
}

TEST(KernelArgs, GpuDispatchRecordsOneEntryPerArgumentInBindingOrder) {
  MpropsArgs a = gpu_mprops();
  Dispatch d;
  d.backend = BackendKind::gpu;
  auto list = a.list();
  kernel_args_bind(KernelId::gpu_update_mprops, list, d);
  ASSERT_EQ(d.entries.count, 4u);
  // Only the first argument is written, and the last is the uniform. The death test relies on this
  // difference.
  const BindingKind kinds[] = {BindingKind::StorageReadWrite, BindingKind::StorageReadOnly,
                               BindingKind::StorageReadOnly, BindingKind::Uniform};
  for (uint32_t i = 0; i < 4; ++i) {
    const BoundEntry e = entry_at(d.entries, i);
    EXPECT_EQ(e.group, 0u);
    EXPECT_EQ(e.binding, i);
    EXPECT_EQ(e.kind, kinds[i]);
    EXPECT_EQ(e.buffer.buffer, list[i]->gpu.get());
    EXPECT_EQ(e.buffer.offset, 0u);
    EXPECT_EQ(e.buffer.size, byte_size(*list[i]));  // whole buffer
  }
}

TEST(KernelArgs, CpuDispatchOfCpuBuffersRecordsNothing) {
  MpropsArgs a{cpu_array(24, 4), cpu_array(24, 4), cpu_array(16, 4), cpu_array(92, 1)};
  Dispatch d;
  auto list = a.list();
  kernel_args_bind(KernelId::gpu_update_mprops, list, d);
  EXPECT_EQ(d.entries.count, 0u);
}

TEST(KernelArgsDeathTest, BufferOfTheOtherBackEndStopsWithTheMessageOfItsKind) {
  // The message depends on the binding, not on the back end: argument 0 is read-write and gives
  // the mutable text, while read-only argument 1 and uniform 3 give the other.
  struct Case {
    BackendKind dispatch;
    int wrong_arg;
    const char* message;
  } cases[] = {
      {BackendKind::gpu, 0, "Invalid mutable buffer slice/dispatch type combination"},
      {BackendKind::gpu, 3, "Invalid buffer slice/dispatch type combination"},
      {BackendKind::cpu, 0, "Invalid mutable buffer slice/dispatch type combination"},
      {BackendKind::cpu, 1, "Invalid buffer slice/dispatch type combination"},
  };
  for (const Case& c : cases) {
    MpropsArgs a = c.dispatch == BackendKind::gpu
                       ? gpu_mprops()
                       : MpropsArgs{cpu_array(24, 4), cpu_array(24, 4), cpu_array(16, 4),
                                    cpu_array(92, 1)};
    // The slots stand in binding order, so wrong_arg is also the binding number.
    DeviceArray* slots[] = {&a.world, &a.local, &a.poses, &a.counts};
    *slots[c.wrong_arg] = c.dispatch == BackendKind::gpu ? cpu_array(24, 4) : gpu_array(24, 4);
    Dispatch d;
    d.backend = c.dispatch;
    auto list = a.list();
    EXPECT_DEATH(kernel_args_bind(KernelId::gpu_update_mprops, list, d), c.message);
  }
}

TEST(KernelArgs, TenEntriesStayInlineAndAnEleventhMovesToTheHeap) {
  std::vector<DeviceArray> arrays;
  for (int i = 0; i < 10; ++i) arrays.push_back(gpu_array(4, 4));
  std::vector<const DeviceArray*> list;
  // The pointers are taken only after the arrays are complete, since growing the vector would move
  // them.
  for (const DeviceArray& a : arrays) list.push_back(&a);
  Dispatch d;
  d.backend = BackendKind::gpu;
  kernel_args_bind(KernelId::gpu_narrow_phase_shape_shape_deferred, list, d);
  EXPECT_EQ(d.entries.count, 10u);
  EXPECT_FALSE(d.entries.on_heap());
  EXPECT_EQ(entry_at(d.entries, 8).group, 1u);
  EXPECT_EQ(entry_at(d.entries, 9).binding, 1u);
  // The kernel's own layout ends at ten, so the eleventh entry is bound directly.
  bind_argument(LayoutEntry{1, 2, BindingKind::StorageReadOnly}, arrays[0], d);
  EXPECT_TRUE(d.entries.on_heap());
  EXPECT_EQ(d.entries.count, 11u);
  // Entry 9 is read again to see that the inline entries were carried over to the heap.
  EXPECT_EQ(entry_at(d.entries, 9).binding, 1u);
  EXPECT_EQ(entry_at(d.entries, 10).binding, 2u);
}

TEST(SpirvWords, MagicDecidesAndAlignmentDoesNot) {
  std::array<std::byte, 13> raw{};
  const uint8_t module[] = {0x03, 0x02, 0x23, 0x07, 0x00, 0x05, 0x01, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
  // The module starts one byte into the buffer, so the words have to be put together whatever
  // their alignment. They are little-endian: 03 02 23 07 reads as 0x07230203.
  for (int i = 0; i < 12; ++i) raw[i + 1] = std::byte{module[i]};
  auto odd = spirv_words(std::span<const std::byte>(raw.data() + 1, 12));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(*odd, (std::vector<uint32_t>{0x07230203u, 0x00010500u, 0xDDCCBBAAu}));
  // Three bytes cannot hold the magic word, although they match its beginning.
  EXPECT_FALSE(spirv_words(std::span<const std::byte>(raw.data() + 1, 3)).has_value());
  const std::byte text[] = {std::byte{'f'}, std::byte{'n'}, std::byte{' '}, std::byte{'m'}};
  // Four bytes of text make a whole word, but not the magic one.
  EXPECT_FALSE(spirv_words(text).has_value());
}

}  // namespace
}  // namespace tarvik
