# The protocol glue of the Wayland roads of the platform layer (platform/wayland/,
# whose sources the platform library takes in): the compositors' protocols that
# Debian does not ship as XML are kept in platform/wayland/protocols/, and
# wayland-scanner makes their C glue at build time.
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client xkbcommon)
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)

set(wayland_glue_dir ${CMAKE_BINARY_DIR}/generated/wayland)
file(MAKE_DIRECTORY ${wayland_glue_dir})
set(wayland_glue)
# KWin's fake input comes with plasma-wayland-protocols.
find_file(KDE_FAKE_INPUT_XML fake-input.xml PATHS /usr/share/plasma-wayland-protocols REQUIRED NO_DEFAULT_PATH)
foreach(xml ${CMAKE_SOURCE_DIR}/platform/wayland/protocols/virtual-keyboard-unstable-v1.xml
            ${CMAKE_SOURCE_DIR}/platform/wayland/protocols/wlr-data-control-unstable-v1.xml
            ${KDE_FAKE_INPUT_XML})
  get_filename_component(protocol ${xml} NAME_WE)
  add_custom_command(
    OUTPUT ${wayland_glue_dir}/${protocol}-client.h ${wayland_glue_dir}/${protocol}.c
    COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${wayland_glue_dir}/${protocol}-client.h
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${wayland_glue_dir}/${protocol}.c
    DEPENDS ${xml}
    VERBATIM)
  list(APPEND wayland_glue ${wayland_glue_dir}/${protocol}-client.h ${wayland_glue_dir}/${protocol}.c)
endforeach()

target_sources(voxkite_platform PRIVATE ${wayland_glue})
target_include_directories(voxkite_platform PRIVATE ${wayland_glue_dir})
target_link_libraries(voxkite_platform PUBLIC PkgConfig::WAYLAND_CLIENT)
