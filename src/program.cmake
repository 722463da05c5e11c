# The executable `sorvane` and what only it needs: the embedded assets, the window
# configuration and icons, and the entry. Included by src/CMakeLists.txt after the
# module folders, so every library target already exists when it is linked here.
include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)

find_package(SFML 2.5 REQUIRED COMPONENTS graphics window system audio)
find_package(X11 REQUIRED)

# The window icon picture and the nine sound clips, looked up as "icon.png" and
# "sounds/<name>.ogg" through sorvane::assets::embedded_file (header "sorvane_assets.h").
sorvane_embed(sorvane_assets
  NAMESPACE sorvane::assets
  BASE_DIR ${CMAKE_CURRENT_LIST_DIR}/../assets
  FILES
    icon.png
    sounds/gas.ogg sounds/water.ogg sounds/melting.ogg sounds/hot_water.ogg
    sounds/thunder.ogg
    sounds/impact_generic.ogg sounds/impact_iron.ogg sounds/impact_liquid.ogg
    sounds/impact_heavy.ogg)

# Window configuration and icons: no window needed, so the tests use it directly.
set(here ${CMAKE_CURRENT_LIST_DIR})
add_library(sorvane_window STATIC
  ${here}/app/window_config.cpp ${here}/app/lanczos_resize.cpp ${here}/app/icon.cpp
  ${here}/app/x11_window_icons.cpp ${here}/app/x11_display_check.cpp)
target_include_directories(sorvane_window PUBLIC ${here})
target_link_libraries(sorvane_window PUBLIC platform_base PRIVATE sfml-graphics X11::X11 fmt::fmt)

# Everything behind main(), so that a test program can link the same entry with a GPU
# policy of its own.
add_library(sorvane_entry STATIC ${here}/app/program_entry.cpp)
target_link_libraries(sorvane_entry PUBLIC
  sorvane_window sorvane_assets sorvane_core sfml-graphics sfml-window sfml-system)
foreach(lib sorvane_ui sorvane_sfx sorvane_app sorvane_draw)
  if(TARGET ${lib})
    target_link_libraries(sorvane_entry PUBLIC ${lib})
  endif()
endforeach()

add_executable(sorvane ${here}/main.cpp)
target_link_libraries(sorvane PRIVATE sorvane_entry)
