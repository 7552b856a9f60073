# The version text and the build time are stamped from the checked-out commit: the version is
# the commit's day (YYYY-MM-DD) and its first seven hex digits, the build time the commit time
# in UTC. The stamp is rewritten on every build but only touched when it changes, so a build
# of the same commit relinks nothing.
set(PALVERO_VERSION_CPP ${CMAKE_BINARY_DIR}/generated/buildinfo.cpp)
add_custom_target(palvero_version_stamp
  COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR} -DOUT=${PALVERO_VERSION_CPP}
          -P ${PROJECT_SOURCE_DIR}/cmake/GenVersion.cmake
  BYPRODUCTS ${PALVERO_VERSION_CPP}
  COMMENT "Stamping version"
  VERBATIM)
add_library(palvero_buildinfo STATIC ${PALVERO_VERSION_CPP})
target_include_directories(palvero_buildinfo PUBLIC ${PROJECT_SOURCE_DIR}/src)
add_dependencies(palvero_buildinfo palvero_version_stamp)
add_library(palvero::buildinfo ALIAS palvero_buildinfo)
# Its one header sits at the top of src/; every layer may read the version.
_palvero_record_layer(library buildinfo ROLE base HEADERS buildinfo.h)
