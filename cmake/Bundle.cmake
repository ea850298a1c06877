# The installed tree: the bundle layout the programs expect to find each other
# in, with the Info.plist that names this build. Executables of deliverables
# are placed into it by their RUNTIME_OUTPUT_DIRECTORY.
# The team identifier and Developer ID flag every property list of the tree
# carries; one value for the whole build, since the peer checks compare them.
set(CORVANE_TEAM_IDENTIFIER "T7QKDM4RZP" CACHE STRING "CorvaneTeamIdentifier of every Info.plist")
option(CORVANE_DEVELOPER_ID "CorvaneDeveloperID of every Info.plist (release builds)" OFF)
if(CORVANE_DEVELOPER_ID)
  set(corvane_developer_id true)
else()
  set(corvane_developer_id false)
endif()
add_custom_target(corvane_bundle ALL
  COMMAND ${CMAKE_COMMAND}
          -DAPP_DIR=${CORVANE_APP_DIR}
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DSHORT_VERSION=${PROJECT_VERSION}
          -DBUILD_NUMBER=${CORVANE_BUILD_NUMBER}
          -DTEAM_IDENTIFIER=${CORVANE_TEAM_IDENTIFIER}
          -DDEVELOPER_ID=${corvane_developer_id}
          -P ${PROJECT_SOURCE_DIR}/cmake/WriteInfoPlist.cmake
  COMMENT "Laying out Corvane.app"
  VERBATIM)
