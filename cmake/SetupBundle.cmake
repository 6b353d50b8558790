# The setup program's application bundle in the build folder, "Parlon Setup.app": Contents/Info.plist,
# Contents/MacOS/ and Contents/Resources/, where resource "n" of type "t" is the file "n.t".
# Libraries that bring a resource add it with parlon_bundle_resource; the target setup_bundle
# builds them all.
set(PARLON_SETUP_BUNDLE "${PROJECT_BINARY_DIR}/Parlon Setup.app")

if(NOT TARGET setup_bundle)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/SetupInfo.plist.in "${PARLON_SETUP_BUNDLE}/Contents/Info.plist" @ONLY)
  file(MAKE_DIRECTORY "${PARLON_SETUP_BUNDLE}/Contents/MacOS" "${PARLON_SETUP_BUNDLE}/Contents/Resources")
  add_custom_target(setup_bundle ALL)
endif()

# parlon_bundle_resource(<file name> COMMAND <command...> DEPENDS <files...>): the command writes
# the resource to the path in ${output}, given as the placeholder @OUTPUT@.
function(parlon_bundle_resource name)
  cmake_parse_arguments(A "" "" "COMMAND;DEPENDS" ${ARGN})
  set(output "${PARLON_SETUP_BUNDLE}/Contents/Resources/${name}")
  list(TRANSFORM A_COMMAND REPLACE "@OUTPUT@" "${output}")
  string(MAKE_C_IDENTIFIER "bundle_${name}" tgt)
  add_custom_command(OUTPUT "${output}" COMMAND ${A_COMMAND} DEPENDS ${A_DEPENDS}
    COMMENT "Bundle resource ${name}" VERBATIM)
  add_custom_target(${tgt} DEPENDS "${output}")
  add_dependencies(setup_bundle ${tgt})
endfunction()
