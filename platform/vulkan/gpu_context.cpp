// Instance, adapter description and choice, device and queue. The device enables exactly
// the features the kernels' SPIR-V needs: scalar block layout (records are tightly packed)
// and the Vulkan memory model with device scope (glslang's device-scope atomics need both).
#include "gpu_context.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace sorvane::gpu {
namespace {

// The error log keeps the first messages only: a scope needs the first error after its
// push, and a device that reports without end must not grow memory without end.
constexpr std::size_t ERROR_LOG_LIMIT = 4096;

// Vulkan calls this from whichever thread triggered the message, so the counter is atomic and the
// log is guarded by the mutex. The user pointer is the GpuContext given when the messenger was
// created.
VKAPI_ATTR VkBool32 VKAPI_CALL on_validation_message(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
  auto& c = *static_cast<GpuContext*>(user);
  // The severity bits grow with seriousness, so >= works as a threshold. An error passes both
  // tests: it is counted in validation_messages and in errors_reported.
  if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
    ++c.validation_messages;
    std::fprintf(stderr, "[vulkan validation] %s\n", data->pMessage);
  }
  if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
    std::lock_guard<std::mutex> lock(c.log_mutex);
    // Counts on even when the log is full. Until then the n-th error sits at index n - 1 of
    // error_log, which is what pop_error_scope relies on.
    ++c.errors_reported;
    if (c.error_log.size() < ERROR_LOG_LIMIT) c.error_log.emplace_back(data->pMessage);
  }
  // Returning VK_TRUE would ask the layer to abort the Vulkan call that raised the message.
  return VK_FALSE;
}

// A failed query counts as not installed, so the caller goes on without the layer.
bool layer_installed(const char* name) {
  uint32_t n = 0;
  if (vkEnumerateInstanceLayerProperties(&n, nullptr) != VK_SUCCESS) return false;
  std::vector<VkLayerProperties> layers(n);
  // The list can change between the two calls. VK_INCOMPLETE is positive and passes this test, and
  // the resize then keeps just the entries that were written.
  if (vkEnumerateInstanceLayerProperties(&n, layers.data()) < VK_SUCCESS) return false;
  layers.resize(n);
  for (const VkLayerProperties& l : layers)
    if (std::strcmp(l.layerName, name) == 0) return true;
  return false;
}

// An extension may come from the loader and drivers (a null layer name) or from one of the layers
// about to be enabled, so both sources are asked. The layer list must be complete before this is
// called.
bool instance_extension_offered(const char* name, const std::vector<const char*>& layers) {
  auto offered_by = [name](const char* layer) {
    uint32_t n = 0;
    if (vkEnumerateInstanceExtensionProperties(layer, &n, nullptr) != VK_SUCCESS) return false;
    std::vector<VkExtensionProperties> ext(n);
    if (vkEnumerateInstanceExtensionProperties(layer, &n, ext.data()) < VK_SUCCESS) return false;
    ext.resize(n);
    for (const VkExtensionProperties& e : ext)
      if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
  };
  if (offered_by(nullptr)) return true;
  return std::any_of(layers.begin(), layers.end(), offered_by);
}

Error vk_error(const char* what, VkResult r) {
  return error(std::string(what) + " failed (VkResult " + std::to_string(static_cast<int>(r)) + ")");
}

AdapterType adapter_type(VkPhysicalDeviceType t) {
  switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return AdapterType::discrete;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return AdapterType::integrated;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return AdapterType::virtual_gpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return AdapterType::cpu;
    // Unknown types land in other, which choose_adapter treats as hardware and ranks ahead of
    // software.
    default:
      return AdapterType::other;
  }
}

// The first queue family with compute, or none.
std::optional<uint32_t> compute_queue_family(VkPhysicalDevice d) {
  uint32_t n = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(d, &n, nullptr);
  std::vector<VkQueueFamilyProperties> families(n);
  vkGetPhysicalDeviceQueueFamilyProperties(d, &n, families.data());
  for (uint32_t i = 0; i < n; ++i)
    if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) return i;
  return std::nullopt;
}

// Tests the same three features that create_gpu_context later enables; the two lists must agree,
// because device creation fails when an enabled feature is not supported.
bool has_kernel_features(VkPhysicalDevice d, const VkPhysicalDeviceProperties& p) {
  // The 1.2 feature record may only be asked of a device that speaks 1.2.
  if (p.apiVersion < VK_API_VERSION_1_2) return false;
  VkPhysicalDeviceVulkan12Features have12{};
  have12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  VkPhysicalDeviceFeatures2 have{};
  have.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  have.pNext = &have12;
  vkGetPhysicalDeviceFeatures2(d, &have);
  return have12.scalarBlockLayout && have12.vulkanMemoryModel && have12.vulkanMemoryModelDeviceScope;
}

// Keeps the Vulkan handle and raw properties next to the driver-neutral description, so the index
// returned by choose_adapter leads back to the device itself.
struct Described {
  VkPhysicalDevice device = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties properties{};
  uint64_t max_uniform_binding = 0;
  AdapterDescription description;
};

// Gathers everything in one properties query, with the maintenance record chained through pNext to
// obtain the allocation limit. No logical device is needed, so adapters that are later rejected
// can be described too.
Described describe(VkPhysicalDevice d) {
  Described out;
  out.device = d;
  VkPhysicalDeviceMaintenance3Properties m3{};
  m3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
  VkPhysicalDeviceProperties2 p2{};
  p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  p2.pNext = &m3;
  vkGetPhysicalDeviceProperties2(d, &p2);
  out.properties = p2.properties;
  const VkPhysicalDeviceLimits& l = p2.properties.limits;
  AdapterDescription& a = out.description;
  a.name = p2.properties.deviceName;
  a.type = adapter_type(p2.properties.deviceType);
  a.runs_kernels = compute_queue_family(d).has_value() && has_kernel_features(d, p2.properties);
  a.limits.max_storage_buffer_binding_size = l.maxStorageBufferRange;
  // Every buffer of this layer has an allocation of its own, so the largest allocation is
  // also the largest buffer.
  a.limits.max_buffer_size = m3.maxMemoryAllocationSize;
  a.limits.max_compute_workgroup_storage_size = l.maxComputeSharedMemorySize;
  out.max_uniform_binding = l.maxUniformBufferRange;
  return out;
}

// Needs both the device-wide flag and a nonzero count of valid timestamp bits in the chosen
// family; zero bits means that family cannot write timestamps.
bool timestamps_supported(VkPhysicalDevice d, uint32_t family, const VkPhysicalDeviceLimits& l) {
  uint32_t n = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(d, &n, nullptr);
  std::vector<VkQueueFamilyProperties> families(n);
  vkGetPhysicalDeviceQueueFamilyProperties(d, &n, families.data());
  return l.timestampComputeAndGraphics == VK_TRUE && family < n &&
         families[family].timestampValidBits > 0;
}

void name_device(GpuContext& c) {
  if (!c.debug_utils) return;
  // Debug-utils functions belong to an extension, so they are looked up at run time, and only when
  // the instance enabled it.
  auto set_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
      vkGetInstanceProcAddr(c.instance, "vkSetDebugUtilsObjectNameEXT"));
  if (set_name == nullptr) return;
  VkDebugUtilsObjectNameInfoEXT ni{};
  ni.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
  ni.objectType = VK_OBJECT_TYPE_DEVICE;
  ni.objectHandle = reinterpret_cast<uint64_t>(c.device);
  ni.pObjectName = c.label.c_str();
  // A name is only a help for tools reading the device; failing to set it changes nothing.
  (void)set_name(c.device, &ni);
}

}  // namespace

// Tears down in reverse order of creation: pool, device, messenger, instance. It also serves a
// context abandoned halfway through create_gpu_context, where handles not yet made are still null
// and are skipped.
GpuContext::~GpuContext() {
  if (device != VK_NULL_HANDLE) {
    // The command pool may not be destroyed while its command buffers are still executing, so the
    // queue is drained first.
    vkDeviceWaitIdle(device);
    if (command_pool != VK_NULL_HANDLE) vkDestroyCommandPool(device, command_pool, nullptr);
    vkDestroyDevice(device, nullptr);
  }
  if (messenger != VK_NULL_HANDLE) {
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy) destroy(instance, messenger, nullptr);
  }
  if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
}

// Builds instance, messenger, adapter choice, device, queue and command pool in that order, each
// step using the handles before it. On an early return the unique_ptr destroys the partial
// context, which releases what was made.
Result<std::unique_ptr<GpuContext>> create_gpu_context(const GpuContextOptions& options) {
  auto c = std::make_unique<GpuContext>();
  c->label = options.label;
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "sorvane";
  app.apiVersion = VK_API_VERSION_1_2;
  std::vector<const char*> layers, extensions;
  const char* kValidation = "VK_LAYER_KHRONOS_validation";
  // Naming a layer that is not installed would make vkCreateInstance fail, so a missing one is
  // left out and the context is built without it.
  if (options.validation && layer_installed(kValidation)) {
    layers.push_back(kValidation);
    c->validation = true;
  }
  if (instance_extension_offered(VK_EXT_DEBUG_UTILS_EXTENSION_NAME, layers)) {
    extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    c->debug_utils = true;
  }
  VkInstanceCreateInfo ici{};
  ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  ici.pApplicationInfo = &app;
  ici.enabledLayerCount = static_cast<uint32_t>(layers.size());
  ici.ppEnabledLayerNames = layers.data();
  ici.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  ici.ppEnabledExtensionNames = extensions.data();
  if (VkResult r = vkCreateInstance(&ici, nullptr, &c->instance); r != VK_SUCCESS)
    return vk_error("vkCreateInstance", r);
  if (c->debug_utils) {
    VkDebugUtilsMessengerCreateInfoEXT mi{};
    mi.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                         VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    mi.pfnUserCallback = on_validation_message;
    // The messenger keeps this raw pointer. Returning the unique_ptr moves ownership, not the
    // object, so the address stays valid until the destructor removes the messenger.
    mi.pUserData = c.get();
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(c->instance, "vkCreateDebugUtilsMessengerEXT"));
    // Without a messenger the context still works; it only hears nothing from the layers.
    if (create == nullptr || create(c->instance, &mi, nullptr, &c->messenger) != VK_SUCCESS)
      c->messenger = VK_NULL_HANDLE;
  }

  uint32_t n = 0;
  if (VkResult r = vkEnumeratePhysicalDevices(c->instance, &n, nullptr); r != VK_SUCCESS)
    return vk_error("vkEnumeratePhysicalDevices", r);
  std::vector<VkPhysicalDevice> devices(n);
  if (VkResult r = vkEnumeratePhysicalDevices(c->instance, &n, devices.data()); r < VK_SUCCESS)
    return vk_error("vkEnumeratePhysicalDevices", r);
  devices.resize(n);
  std::vector<Described> described;
  for (VkPhysicalDevice d : devices) {
    Described x = describe(d);
    // With software_only on a machine without a CPU-type adapter the list ends up empty, and
    // choose_adapter reports that no adapter was found.
    if (options.software_only && x.description.type != AdapterType::cpu) continue;
    described.push_back(std::move(x));
  }
  std::vector<AdapterDescription> descriptions;
  // Same order and length as described, so one index serves both lists.
  for (const Described& d : described) descriptions.push_back(d.description);
  AdapterPolicy policy = options.policy;
  // software_only has to imply permission; otherwise the adapters kept by the filter above would
  // be refused by the policy.
  policy.allow_software = policy.allow_software || options.software_only;
  Result<std::size_t> chosen = choose_adapter(descriptions, policy);
  if (!chosen.ok()) return std::move(chosen).take_error();
  const Described& pick = described[*chosen];
  c->physical = pick.device;
  c->properties = pick.properties;
  // Vulkan's device creation takes no such limits, so the cap exists only in this field and holds
  // where the code checks it. With an adapter limit of 4 GiB and a cap of 1 GiB, create_buffer
  // refuses anything above 1 GiB.
  c->limits = options.limit_cap ? capped_limits(pick.description.limits, *options.limit_cap)
                                : pick.description.limits;
  c->max_uniform_binding_size = pick.max_uniform_binding;
  c->passthrough_usable = true;
  // Dereferencing is sound because choose_adapter returns only adapters with runs_kernels set, and
  // describe sets that only when a compute family exists.
  c->queue_family = *compute_queue_family(c->physical);
  c->timestamps_usable = timestamps_supported(c->physical, c->queue_family, c->properties.limits);

  // Must stay alive until vkCreateDevice, which reads it through qci.
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qci{};
  qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qci.queueFamilyIndex = c->queue_family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  // Fields left at zero keep their features off. The chain hangs on dci.pNext, and
  // pEnabledFeatures stays null, as Vulkan requires when VkPhysicalDeviceFeatures2 is used.
  VkPhysicalDeviceVulkan12Features want12{};
  want12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  want12.scalarBlockLayout = VK_TRUE;
  want12.vulkanMemoryModel = VK_TRUE;
  want12.vulkanMemoryModelDeviceScope = VK_TRUE;
  VkPhysicalDeviceFeatures2 want{};
  want.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  want.pNext = &want12;
  VkDeviceCreateInfo dci{};
  dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  dci.pNext = &want;
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  if (VkResult r = vkCreateDevice(c->physical, &dci, nullptr, &c->device); r != VK_SUCCESS)
    return vk_error("vkCreateDevice", r);
  // Queue 0 is the one queue requested above. It belongs to the device and is not destroyed
  // separately.
  vkGetDeviceQueue(c->device, c->queue_family, 0, &c->queue);
  name_device(*c);

  VkCommandPoolCreateInfo cpi{};
  cpi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Lets a command buffer be reset and recorded again on its own, without resetting the whole
  // pool.
  cpi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  cpi.queueFamilyIndex = c->queue_family;
  if (VkResult r = vkCreateCommandPool(c->device, &cpi, nullptr, &c->command_pool); r != VK_SUCCESS)
    return vk_error("vkCreateCommandPool", r);
  return c;
}

Result<std::unique_ptr<GpuContext>> create_software_gpu_context_for_tests() {
  GpuContextOptions o;
  // Enough to admit the CPU-type adapter, since create_gpu_context widens the policy itself.
  o.software_only = true;
  o.validation = true;
  o.label = "sorvane tests";
  return create_gpu_context(o);
}

std::string device_name(const GpuContext& c) { return c.properties.deviceName; }

// Remembers the running total, which is also the index the next error will get. Nothing in the
// context changes, so scopes may nest or overlap.
ErrorScope push_error_scope(GpuContext& c) {
  std::lock_guard<std::mutex> lock(c.log_mutex);
  return ErrorScope{c.errors_reported};
}

// If 3 errors were reported before the push and 2 after, the total is 5 and error_log[3] is the
// first new one. The log is shared by the whole context, so errors raised by other threads in
// between count too. Without a messenger the result is none.
std::optional<std::string> pop_error_scope(GpuContext& c, const ErrorScope& scope) {
  std::lock_guard<std::mutex> lock(c.log_mutex);
  if (scope.first_message >= c.errors_reported) return std::nullopt;
  if (scope.first_message < c.error_log.size()) return c.error_log[scope.first_message];
  // The error came after the log had filled up: its index lies beyond the stored messages, though
  // the count shows it happened.
  return std::string("a validation error whose text was not kept");
}

}  // namespace sorvane::gpu
