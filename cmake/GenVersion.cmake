# Invoked as a script: writes OUT with the version and build time of the commit in SRC.
set(version "dev")
set(build_time "")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${GIT} -C ${SRC} log -1 --format=%cd-%h
                          --abbrev=7 --date=format-local:%Y-%m-%d
                  OUTPUT_VARIABLE v RESULT_VARIABLE rv ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${GIT} -C ${SRC} log -1 --format=%cd
                          --date=format-local:%Y-%m-%dT%H:%M:%SZ
                  OUTPUT_VARIABLE t RESULT_VARIABLE rt ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rv EQUAL 0 AND NOT v STREQUAL "")
    set(version "${v}")
  endif()
  if(rt EQUAL 0)
    set(build_time "${t}")
  endif()
endif()
set(content "// Generated at build time from the checked-out commit.\n#include \"buildinfo.h\"\n\nnamespace palvero::buildinfo {\nconst char* const kVersion = \"${version}\";\nconst char* const kBuildTime = \"${build_time}\";\n}  // namespace palvero::buildinfo\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUT} "${content}")
endif()
