# The simulation's GPU passes: the fluid and light-ray kernel modules (shaders/), compiled
# natively for the CPU back end and to SPIR-V for the embedded directory "sorvane_passes",
# and their host sides (gpu_fluids, gpu_rays).
#
# sorvane_pass_kernels: INTERFACE, carries the modules' objects (their kernels register
#   themselves at static initialisation, which an archive would drop).
# sorvane_gpu_passes: the host sides over the compute layer, with the embedded SPIR-V.
set(pass_modules
  fluid        shaders/fluid.kern
  light_rays   shaders/light_rays.kern)
add_library(sorvane_pass_kernels INTERFACE)
while(pass_modules)
  list(POP_FRONT pass_modules name file)
  sorvane_add_kernel_module(sorvane_kern_${name} ${file} DIRECTORY sorvane_passes
                            INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/shaders)
  target_link_libraries(sorvane_kern_${name} PUBLIC glm::glm)
  target_sources(sorvane_pass_kernels INTERFACE $<TARGET_OBJECTS:sorvane_kern_${name}>)
  add_dependencies(sorvane_pass_kernels sorvane_kern_${name})
endwhile()
sorvane_add_kernel_directory(sorvane_pass_shader_dir NAME sorvane_passes
                             SYMBOL sorvane::pass_shader_dir)

add_library(sorvane_gpu_passes STATIC gpu_fluids.cpp gpu_rays.cpp shaders/pass_kernels.cpp)
target_include_directories(sorvane_gpu_passes PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(sorvane_gpu_passes
  PUBLIC sorvane_simulation platform_compute sorvane_pass_kernels
  PRIVATE sorvane_pass_shader_dir platform_vulkan)
