# Kernel modules: one source (*.kern), two forms.
#
# sorvane_add_kernel_module(<target> <file.kern> [DIRECTORY <name>] [INCLUDES <dir>...])
#   - <target>: an OBJECT library with the module compiled as C++ for the CPU back end
#     (OBJECT, because a static archive would drop the kernels' self-registration);
#   - one SPIR-V 1.5 module per KERNEL/BARRIER_KERNEL line, checked by spirv-val. The module
#     path's first component is the kernel library's root; below it the path names the
#     file ("dynamics::mprops_update" + gpu_x -> "dynamics-mprops_update-gpu_x.spv") and
#     the entry point ("dynamics::mprops_update::gpu_x"); a path of one component gives
#     "gpu_x.spv" and "gpu_x";
#   - per entry, the module variables its SPIR-V uses, registered with the native kernel: a
#     CPU launch binds its buffers to those variables only, since sibling entries may
#     declare other variables (other kinds, other records) at the same slot;
#   - the SPIR-V files are listed for the embedded kernel directory <name> (default
#     "tarvik"), which sorvane_add_kernel_directory() turns into a sorted byte table.
# Local sizes in KERNEL(...) lines must be literal numbers: the build reads them with a regex
# and passes them to glslang, which cannot take them from the entry's declaration. Editing a
# module re-runs the configure step, so added or renamed entries are picked up.
#
# sorvane_add_kernel_directory(<target> NAME <name> SYMBOL <ns::function>)
#   - a library defining `const sorvane::EmbeddedShaderDir& <ns::function>()`: every SPIR-V
#     module of directory <name> registered so far and its manifest.json, sorted by file
#     name. The modules' native objects are not linked by it (link the module targets, listed
#     in the global property SORVANE_KERNEL_MODULES_<name>, where the program needs them).

find_program(SPIRV_OPT spirv-opt REQUIRED)

set(SORVANE_KERNEL_LANG_DIR ${CMAKE_SOURCE_DIR}/platform/compute)
set(SORVANE_KERNEL_OUT ${CMAKE_BINARY_DIR}/kernel-dirs)
set(SORVANE_KERNEL_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Host tools run on every module after spirv-opt: read-only buffers marked on the variable;
# the variables each entry uses listed for the native form's launches.
add_executable(sorvane_spirv_mark_read_only ${SORVANE_KERNEL_LANG_DIR}/spirv_mark_read_only.cpp)
add_executable(sorvane_spirv_entry_uses ${SORVANE_KERNEL_LANG_DIR}/spirv_entry_uses.cpp)

function(sorvane_add_kernel_module target kern)
  cmake_parse_arguments(K "" "DIRECTORY" "INCLUDES" ${ARGN})
  if(NOT K_DIRECTORY)
    set(K_DIRECTORY tarvik)
  endif()
  get_filename_component(src ${kern} ABSOLUTE)
  get_filename_component(src_dir ${src} DIRECTORY)
  file(READ ${src} text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  string(REGEX MATCH "BEGIN_MODULE\\(([A-Za-z0-9_:]+)\\)" _ "${text}")
  set(ns ${CMAKE_MATCH_1})
  if(NOT ns)
    message(FATAL_ERROR "${src}: no BEGIN_MODULE(<module path>)")
  endif()
  string(FIND "${ns}" "::" first_sep)
  if(first_sep EQUAL -1)
    set(below_root "")
  else()
    math(EXPR rest_at "${first_sep} + 2")
    string(SUBSTRING "${ns}" ${rest_at} -1 below_root)
  endif()
  string(REGEX MATCHALL "KERNEL\\([^)]*\\)" all_decls "${text}")
  set(decl_re "KERNEL\\( *([A-Za-z0-9_]+) *, *([0-9]+) *, *([0-9]+) *, *([0-9]+) *\\)")
  set(includes ${SORVANE_KERNEL_LANG_DIR} ${src_dir} ${K_INCLUDES})
  set(inc_flags)
  foreach(d IN LISTS includes)
    list(APPEND inc_flags -I${d})
  endforeach()
  set(out_dir ${SORVANE_KERNEL_OUT}/${K_DIRECTORY}/shaders-spirv)
  file(MAKE_DIRECTORY ${out_dir} ${CMAKE_CURRENT_BINARY_DIR}/kern_cpp/${target})
  set(spvs)
  set(uses_incs)
  foreach(d IN LISTS all_decls)
    if(NOT d MATCHES "${decl_re}")
      message(FATAL_ERROR "${src}: '${d}': the local size must be three literal numbers")
    endif()
    set(k ${CMAKE_MATCH_1})
    if(below_root STREQUAL "")
      set(file_name ${k}.spv)
      set(entry_point ${k})
    else()
      string(REPLACE "::" "-" file_name "${below_root}-${k}.spv")
      set(entry_point "${below_root}::${k}")
    endif()
    set(out ${out_dir}/${file_name})
    set(uses_inc ${CMAKE_CURRENT_BINARY_DIR}/kern_cpp/${target}/${k}.uses.inc)
    # The spirv-opt passes leave one entry with exactly the variables it uses (glslang alone
    # lists every buffer of the module in each entry); their names, still present then, say
    # which ones the native form binds. Stripping them afterwards gives the same bytes as
    # compiling without names.
    add_custom_command(OUTPUT ${out} ${uses_inc}
      COMMAND ${GLSLANG} --quiet --glsl-version 460 --target-env vulkan1.2 -S comp
              ${inc_flags} -DENTRY=${k} -DKL_LSX=${CMAKE_MATCH_2} -DKL_LSY=${CMAKE_MATCH_3}
              -DKL_LSZ=${CMAKE_MATCH_4} -e ${entry_point} --source-entrypoint main
              --depfile ${out}.d ${src} -o ${out}
      COMMAND ${SPIRV_OPT} --eliminate-dead-functions --remove-unused-interface-variables
              --eliminate-dead-variables ${out} -o ${out}
      COMMAND sorvane_spirv_entry_uses ${out} ${ns}::${k} ${uses_inc}
      COMMAND ${SPIRV_OPT} --strip-debug ${out} -o ${out}
      COMMAND sorvane_spirv_mark_read_only ${out}
      COMMAND ${SPIRV_VAL} --target-env vulkan1.2 --scalar-block-layout ${out}
      DEPENDS ${src} sorvane_spirv_mark_read_only sorvane_spirv_entry_uses DEPFILE ${out}.d
      COMMENT "SPIR-V ${entry_point}" VERBATIM)
    list(APPEND spvs ${out})
    list(APPEND uses_incs ${uses_inc})
    set_property(GLOBAL APPEND PROPERTY SORVANE_KERNEL_DIR_${K_DIRECTORY} ${out})
  endforeach()
  if(NOT spvs)
    message(FATAL_ERROR "${src}: no KERNEL(...) line")
  endif()

  # The C++ form: a generated translation unit that includes the module, then what each
  # entry uses (registered against the kernels the module has just declared).
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/kern_cpp/${target}.cpp)
  set(tu "#include \"${src}\"\n")
  foreach(inc IN LISTS uses_incs)
    string(APPEND tu "#include \"${inc}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT ${cpp} CONTENT "${tu}")
  add_library(${target} OBJECT ${cpp} ${spvs} ${uses_incs})
  target_include_directories(${target} PUBLIC ${includes})
  target_link_libraries(${target} PUBLIC platform_compute)
  # g++ contracts a*b+c into FMA once the target has FMA, SPIR-V does not (PRECISE keeps the
  # GPU side from it): bits would differ. 1.1 is a double in C++ and a float in GLSL.
  target_compile_options(${target} PRIVATE -ffp-contract=off -Werror=double-promotion)
  # Barrier kernels run on coroutine stacks, which ThreadSanitizer's shadow call stack cannot
  # follow (see coroutine_kernel_runner.cpp): kernels report no function entries and exits.
  if(SORVANE_TSAN)
    target_compile_options(${target} PRIVATE --param=tsan-instrument-func-entry-exit=0)
  endif()
  set_property(TARGET ${target} PROPERTY SORVANE_SPIRV_FILES ${spvs})
  set_property(GLOBAL APPEND PROPERTY SORVANE_KERNEL_MODULES_${K_DIRECTORY} ${target})
endfunction()

function(sorvane_add_kernel_directory target)
  cmake_parse_arguments(D "" "NAME;SYMBOL" "" ${ARGN})
  get_property(spvs GLOBAL PROPERTY SORVANE_KERNEL_DIR_${D_NAME})
  set(dir ${SORVANE_KERNEL_OUT}/${D_NAME})
  set(list_file ${dir}/modules.txt)
  string(REPLACE ";" "\n" lines "${spvs}")
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${lines}\n")
  set(cpp ${dir}/embedded_${D_NAME}_dir.cpp)
  set(manifest ${dir}/shaders-spirv/manifest.json)
  add_custom_command(OUTPUT ${cpp} ${manifest}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DBUILD_ROOT=${CMAKE_BINARY_DIR}
            -DOUT_CPP=${cpp} -DOUT_MANIFEST=${manifest} -DSYMBOL=${D_SYMBOL}
            -P ${SORVANE_KERNEL_CMAKE_DIR}/EmbedKernelDir.cmake
    DEPENDS ${spvs} ${list_file} ${SORVANE_KERNEL_CMAKE_DIR}/EmbedKernelDir.cmake
    COMMENT "Embedded kernel directory ${D_NAME}" VERBATIM)
  add_library(${target} STATIC ${cpp})
  target_link_libraries(${target} PUBLIC platform_compute)
  # A module registered for this directory after this point would silently be missing from
  # it: check once the whole project is configured.
  list(LENGTH spvs embedded_count)
  # (Deferred arguments are evaluated when the call runs: pass the values, not variables.)
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL
                 _sorvane_check_kernel_directory [[${D_NAME}]] [[${embedded_count}]])")
endfunction()

function(_sorvane_check_kernel_directory name embedded_count)
  get_property(spvs GLOBAL PROPERTY SORVANE_KERNEL_DIR_${name})
  list(LENGTH spvs count)
  if(NOT count EQUAL embedded_count)
    list(SUBLIST spvs ${embedded_count} -1 late)
    message(FATAL_ERROR "kernel modules registered for directory '${name}' after it was built "
                        "(add them before the folder that builds it): ${late}")
  endif()
endfunction()
