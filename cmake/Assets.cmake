# Embeds the window's pictures and fonts (assets/) in the executable: a build step turns them into
# one generated source file of byte arrays, listed in QLM_ASSET_SOURCES for the launcher library.
#
# Included from the root CMakeLists.txt it declares the step; run as a script
# (cmake -DQLM_ASSET_OUT=... -DQLM_ASSET_DIR=... -P Assets.cmake) it writes the source file.

# name in code, file under assets/
set(QLM_ASSET_TABLE
  kKeyArt keyart.jpg
  kLogo logo.png
  kIcon icon.png
  kCinzel fonts/Cinzel-Regular.ttf
  kNoto fonts/NotoSans-Regular.ttf
  kNotoSemi fonts/NotoSans-SemiBold.ttf)

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: write the source. Each file becomes one string literal of \xHH escapes, cut into
  # lines of 32 bytes; a literal compiles far faster than a braced list of a million numbers.
  set(_out "// Generated from assets/ by cmake/Assets.cmake; do not edit.\n")
  string(APPEND _out "#include \"zo_launcher/assets.h\"\n\nnamespace qlm::assets {\nnamespace {\n")
  set(_spans "")
  string(REPEAT "[0-9a-f]" 64 _line_pattern)
  list(LENGTH QLM_ASSET_TABLE _n)
  math(EXPR _last "${_n} - 1")
  foreach(i RANGE 0 ${_last} 2)
    math(EXPR j "${i} + 1")
    list(GET QLM_ASSET_TABLE ${i} _name)
    list(GET QLM_ASSET_TABLE ${j} _file)
    file(READ "${QLM_ASSET_DIR}/${_file}" _hex HEX)
    file(SIZE "${QLM_ASSET_DIR}/${_file}" _size)
    string(REGEX REPLACE "(${_line_pattern})"
      "\\1\"\n\"" _lines "${_hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _lines "${_lines}")
    string(APPEND _out "// ${_file}, ${_size} bytes\nconst unsigned char ${_name}Bytes[${_size} + 1] =\n\"${_lines}\";\n")
    string(APPEND _spans "const std::span<const unsigned char> ${_name}{${_name}Bytes, ${_size}};\n")
  endforeach()
  string(APPEND _out "}  // namespace\n\n${_spans}\n}  // namespace qlm::assets\n")
  file(WRITE "${QLM_ASSET_OUT}.tmp" "${_out}")
  file(COPY_FILE "${QLM_ASSET_OUT}.tmp" "${QLM_ASSET_OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${QLM_ASSET_OUT}.tmp")
  return()
endif()

set(_qlm_asset_out "${CMAKE_BINARY_DIR}/generated/assets.cc")
set(_qlm_asset_deps "")
list(LENGTH QLM_ASSET_TABLE _qlm_n)
math(EXPR _qlm_last "${_qlm_n} - 1")
foreach(i RANGE 1 ${_qlm_last} 2)
  list(GET QLM_ASSET_TABLE ${i} _qlm_file)
  list(APPEND _qlm_asset_deps "${CMAKE_SOURCE_DIR}/assets/${_qlm_file}")
endforeach()
add_custom_command(OUTPUT "${_qlm_asset_out}"
  COMMAND ${CMAKE_COMMAND} -DQLM_ASSET_OUT=${_qlm_asset_out} -DQLM_ASSET_DIR=${CMAKE_SOURCE_DIR}/assets
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${_qlm_asset_deps} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the window's pictures and fonts"
  VERBATIM)
set(QLM_ASSET_SOURCES "${_qlm_asset_out}")
# The literals are longer than the 64 KiB that ISO C++ promises to support; GCC takes them.
set_source_files_properties("${_qlm_asset_out}" PROPERTIES COMPILE_OPTIONS "-Wno-overlength-strings")
