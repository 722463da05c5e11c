// Instance, adapter choice, device and queue. The device enables exactly the features the
// kernels' SPIR-V needs: scalar block layout (records are tightly packed) and the Vulkan
// memory model with device scope (glslang's device-scope atomics need both).
#include "gpu_context.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace sorvane::gpu {
namespace {
VKAPI_ATTR VkBool32 VKAPI_CALL on_validation_message(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
  if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
    ++static_cast<GpuContext*>(user)->validation_messages;
    std::fprintf(stderr, "[vulkan validation] %s\n", data->pMessage);
  }
  return VK_FALSE;
}

bool layer_installed(const char* name) {
  uint32_t n = 0;
  vkEnumerateInstanceLayerProperties(&n, nullptr);
  std::vector<VkLayerProperties> layers(n);
  vkEnumerateInstanceLayerProperties(&n, layers.data());
  for (const VkLayerProperties& l : layers)
    if (std::strcmp(l.layerName, name) == 0) return true;
  return false;
}

std::string result_text(const char* what, VkResult r) {
  return std::string(what) + " failed (VkResult " + std::to_string(static_cast<int>(r)) + ")";
}
}  // namespace

GpuContext::~GpuContext() {
  if (device != VK_NULL_HANDLE) {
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

Result<std::unique_ptr<GpuContext>> create_gpu_context(const GpuContextOptions& options) {
  auto c = std::make_unique<GpuContext>();
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "sorvane";
  app.apiVersion = VK_API_VERSION_1_2;
  std::vector<const char*> layers, extensions;
  const char* kValidation = "VK_LAYER_KHRONOS_validation";
  if (options.validation && layer_installed(kValidation)) {
    layers.push_back(kValidation);
    extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    c->validation = true;
  }
  VkInstanceCreateInfo ici{};
  ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  ici.pApplicationInfo = &app;
  ici.enabledLayerCount = static_cast<uint32_t>(layers.size());
  ici.ppEnabledLayerNames = layers.data();
  ici.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  ici.ppEnabledExtensionNames = extensions.data();
  if (VkResult r = vkCreateInstance(&ici, nullptr, &c->instance); r != VK_SUCCESS)
    return error(result_text("vkCreateInstance", r));
  if (c->validation) {
    VkDebugUtilsMessengerCreateInfoEXT mi{};
    mi.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                         VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    mi.pfnUserCallback = on_validation_message;
    mi.pUserData = c.get();
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(c->instance, "vkCreateDebugUtilsMessengerEXT"));
    if (create) create(c->instance, &mi, nullptr, &c->messenger);
  }

  uint32_t n = 0;
  vkEnumeratePhysicalDevices(c->instance, &n, nullptr);
  std::vector<VkPhysicalDevice> devices(n);
  vkEnumeratePhysicalDevices(c->instance, &n, devices.data());
  for (VkPhysicalDevice d : devices) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(d, &p);
    const bool software = p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    if (software != options.software_only) continue;
    c->physical = d;
    c->properties = p;
    break;
  }
  if (c->physical == VK_NULL_HANDLE)
    return error(options.software_only ? "no software Vulkan adapter" : "no usable GPU adapter");

  VkPhysicalDeviceVulkan12Features have12{};
  have12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  VkPhysicalDeviceFeatures2 have{};
  have.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  have.pNext = &have12;
  vkGetPhysicalDeviceFeatures2(c->physical, &have);
  if (!have12.scalarBlockLayout || !have12.vulkanMemoryModel ||
      !have12.vulkanMemoryModelDeviceScope)
    return error("the GPU adapter lacks scalar block layout or the Vulkan memory model");

  uint32_t qn = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(c->physical, &qn, nullptr);
  std::vector<VkQueueFamilyProperties> families(qn);
  vkGetPhysicalDeviceQueueFamilyProperties(c->physical, &qn, families.data());
  c->queue_family = ~0u;
  for (uint32_t i = 0; i < qn; ++i)
    if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
      c->queue_family = i;
      break;
    }
  if (c->queue_family == ~0u) return error("the GPU adapter has no compute queue");

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qci{};
  qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qci.queueFamilyIndex = c->queue_family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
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
    return error(result_text("vkCreateDevice", r));
  vkGetDeviceQueue(c->device, c->queue_family, 0, &c->queue);

  VkCommandPoolCreateInfo cpi{};
  cpi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  cpi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  cpi.queueFamilyIndex = c->queue_family;
  if (VkResult r = vkCreateCommandPool(c->device, &cpi, nullptr, &c->command_pool); r != VK_SUCCESS)
    return error(result_text("vkCreateCommandPool", r));
  return c;
}

Result<std::unique_ptr<GpuContext>> create_software_gpu_context_for_tests() {
  return create_gpu_context({.validation = true, .software_only = true});
}

std::string device_name(const GpuContext& c) { return c.properties.deviceName; }

}  // namespace sorvane::gpu
