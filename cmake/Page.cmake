# The embedded page. `npm run build` (Vite) turns web/ into web/dist; the host
# tool embed_page packs web/dist into a generated C++ table of Brotli-compressed
# files, compiled into the library voxkite_page. npm never runs at configure time:
# node_modules comes from `npm ci` (scripts/bootstrap).

add_executable(embed_page ${CMAKE_SOURCE_DIR}/tools/embed_page.cpp ${CMAKE_SOURCE_DIR}/src/program/page_assets.cpp)
target_include_directories(embed_page PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(embed_page PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(VOXKITE_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(VOXKITE_PAGE_DIST ${VOXKITE_WEB_DIR}/dist)
set(VOXKITE_PAGE_TABLE ${CMAKE_BINARY_DIR}/generated/page_table.cpp)

if(VOXKITE_BUILD_PAGE)
  find_program(NPM npm REQUIRED)
  file(GLOB_RECURSE PAGE_INPUTS CONFIGURE_DEPENDS
    ${VOXKITE_WEB_DIR}/src/* ${VOXKITE_WEB_DIR}/public/*
    ${CMAKE_SOURCE_DIR}/icons/*.png)
  set(PAGE_STAMP ${CMAKE_BINARY_DIR}/generated/page.stamp)
  add_custom_command(
    OUTPUT ${PAGE_STAMP}
    COMMAND ${NPM} run --silent build
    COMMAND ${CMAKE_COMMAND} -E touch ${PAGE_STAMP}
    WORKING_DIRECTORY ${VOXKITE_WEB_DIR}
    DEPENDS ${PAGE_INPUTS} ${VOXKITE_WEB_DIR}/index.html ${VOXKITE_WEB_DIR}/vite.config.ts
            ${VOXKITE_WEB_DIR}/package.json ${VOXKITE_WEB_DIR}/package-lock.json ${VOXKITE_WEB_DIR}/tsconfig.json
    COMMENT "Building the page (vite)"
    VERBATIM)
else()
  if(NOT EXISTS ${VOXKITE_PAGE_DIST}/index.html)
    message(FATAL_ERROR "VOXKITE_BUILD_PAGE is OFF but ${VOXKITE_PAGE_DIST} holds no built page")
  endif()
  # Any change to the built files (a new build of the page) embeds again.
  file(GLOB_RECURSE PAGE_STAMP CONFIGURE_DEPENDS ${VOXKITE_PAGE_DIST}/*)
endif()

add_custom_command(
  OUTPUT ${VOXKITE_PAGE_TABLE}
  COMMAND embed_page ${VOXKITE_PAGE_DIST} ${VOXKITE_PAGE_TABLE}
  DEPENDS embed_page ${PAGE_STAMP}
  COMMENT "Embedding the page"
  VERBATIM)

add_library(voxkite_page STATIC ${VOXKITE_PAGE_TABLE})
target_include_directories(voxkite_page PUBLIC ${CMAKE_SOURCE_DIR})
# The table holds data only: it needs the page header, not the core library.
# For the page table's tests: the folder it was made from and the embedder itself.
target_compile_definitions(voxkite_page INTERFACE VOXKITE_PAGE_DIST="${VOXKITE_PAGE_DIST}"
  VOXKITE_EMBED_PAGE_TOOL="$<TARGET_FILE:embed_page>")
