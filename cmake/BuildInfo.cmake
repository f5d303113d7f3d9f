# Turns the build-time configuration into a small generated source file, so that several
# launcher builds (the release one and the test ones) can share every other object.

# The build id: the commit the executable is built from, taken at every build (not only when
# CMake configures), so that a new commit followed by a build changes the version line. One small
# library holds it for every launcher build; its source is rewritten only when the id changed.
# With QLM_BUILD_ID given, the id is fixed.
set(QLM_BUILD_ID_SOURCE "${CMAKE_BINARY_DIR}/generated/build_id.cc")
set(_qlm_write_build_id ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUT=${QLM_BUILD_ID_SOURCE}
  -DBUILD_ID=${QLM_BUILD_ID} -P ${CMAKE_SOURCE_DIR}/cmake/WriteBuildId.cmake)
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/generated")
execute_process(COMMAND ${_qlm_write_build_id})
add_custom_target(qlm_build_id_source
  COMMAND ${_qlm_write_build_id}
  BYPRODUCTS ${QLM_BUILD_ID_SOURCE}
  COMMENT "Taking the build id"
  VERBATIM)
add_library(qlm_build_id STATIC ${QLM_BUILD_ID_SOURCE})
add_dependencies(qlm_build_id qlm_build_id_source)
target_include_directories(qlm_build_id PUBLIC ${CMAKE_SOURCE_DIR})

# Writes a C++ byte array initialiser for a file's bytes into VAR.
function(qlm_file_bytes path var)
  file(READ "${path}" _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
  set(${var} "${_bytes}" PARENT_SCOPE)
endfunction()

# Escapes a text as the contents of a C++ raw string literal.
function(qlm_raw_text text var)
  set(${var} "R\"qlm(${text})qlm\"" PARENT_SCOPE)
endfunction()

# qlm_add_build_info(NAME VERSION v FEED url KEYS files CA pem [TEST_SEAMS]): a library with the
# constants. TEST_SEAMS turns on the seams of zo_launcher/test_seams.h (test builds only).
function(qlm_add_build_info name)
  cmake_parse_arguments(A "TEST_SEAMS" "VERSION;FEED;CA" "KEYS" ${ARGN})
  if(A_TEST_SEAMS)
    set(_seams true)
  else()
    set(_seams false)
  endif()
  set(_keys "")
  foreach(k IN LISTS A_KEYS)
    file(READ "${k}" _key_text)
    qlm_raw_text("${_key_text}" _lit)
    string(APPEND _keys "    ${_lit},\n")
  endforeach()
  file(READ "${A_CA}" _ca_text)
  qlm_raw_text("${_ca_text}" _ca_lit)
  set(_out "${CMAKE_BINARY_DIR}/generated/${name}_build_info.cc")
  file(WRITE "${_out}.in" "// Generated from the build-time configuration; do not edit.
#include \"zo_launcher/build_info.h\"

namespace qlm::build {
const std::string_view kLauncherVersion = \"${A_VERSION}\";
const std::string_view kFeedUrl = \"${A_FEED}\";
const std::string_view kPlatform = \"${QLM_PLATFORM}\";
const std::string_view kWebsiteHost = \"${QLM_WEBSITE_HOST}\";
const std::string_view kDefaultServerHost = \"${QLM_DEFAULT_SERVER}\";
static const std::string_view kKeys[] = {
${_keys}};
const std::span<const std::string_view> kReleaseKeyTexts{kKeys};
static const char kCa[] = ${_ca_lit};
const std::string_view kCaBundlePem{kCa, sizeof(kCa) - 1};
const bool kTestSeams = ${_seams};
}  // namespace qlm::build
")
  configure_file("${_out}.in" "${_out}" COPYONLY)
  add_library(${name} STATIC "${_out}")
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC qlm_build_id)
endfunction()

# qlm_add_launcher(TARGET OUTDIR VERSION v FEED url KEYS files CA pem [TEST_SEAMS]): one launcher
# executable named "Quellmoor" in OUTDIR, built with its own constants.
function(qlm_add_launcher target outdir)
  cmake_parse_arguments(A "TEST_SEAMS" "VERSION;FEED;CA" "KEYS" ${ARGN})
  set(_seams "")
  if(A_TEST_SEAMS)
    set(_seams TEST_SEAMS)
  endif()
  qlm_add_build_info(${target}_build_info VERSION "${A_VERSION}" FEED "${A_FEED}" KEYS "${A_KEYS}" CA "${A_CA}"
    ${_seams})
  add_executable(${target} ${CMAKE_SOURCE_DIR}/zo_launcher/main.cc)
  target_compile_options(${target} PRIVATE ${QLM_WARNINGS})
  target_link_libraries(${target} PRIVATE zo_launcher ${target}_build_info)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME Quellmoor RUNTIME_OUTPUT_DIRECTORY "${outdir}")
endfunction()
