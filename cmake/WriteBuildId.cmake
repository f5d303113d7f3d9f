# Writes the build id source at build time: cmake -DSOURCE_DIR=... -DOUT=... [-DBUILD_ID=...]
#   -P WriteBuildId.cmake
# The id is BUILD_ID when given, else the commit that `git rev-parse HEAD` names in SOURCE_DIR.
# When git cannot tell (no git, no repository), an existing file stays as it is and a new one
# gets 40 zeros. The file is only rewritten when its content changes, so an unchanged id
# rebuilds nothing.
if(DEFINED BUILD_ID AND NOT BUILD_ID STREQUAL "")
  set(_id "${BUILD_ID}")
else()
  execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
    OUTPUT_VARIABLE _git_id OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _git_rc)
  if(_git_rc EQUAL 0 AND _git_id MATCHES "^[0-9a-f]+$")
    string(LENGTH "${_git_id}" _len)
    if(_len EQUAL 40)
      set(_id "${_git_id}")
    endif()
  endif()
  if(NOT DEFINED _id)
    if(EXISTS "${OUT}")
      return()
    endif()
    set(_id "0000000000000000000000000000000000000000")
  endif()
endif()

set(_content "// Generated at build time by cmake/WriteBuildId.cmake; do not edit.
#include \"zo_launcher/build_info.h\"

namespace qlm::build {
const std::string_view kBuildId = \"${_id}\";
}  // namespace qlm::build
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
  if(_old STREQUAL _content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${_content}")
