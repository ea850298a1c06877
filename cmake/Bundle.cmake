# The installed tree: the bundle layout the programs expect to find each other
# in, with the Info.plist that names this build. Executables of deliverables
# are placed into it by their RUNTIME_OUTPUT_DIRECTORY.
add_custom_target(corvane_bundle ALL
  COMMAND ${CMAKE_COMMAND}
          -DAPP_DIR=${CORVANE_APP_DIR}
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DSHORT_VERSION=${PROJECT_VERSION}
          -DBUILD_NUMBER=${CORVANE_BUILD_NUMBER}
          -P ${PROJECT_SOURCE_DIR}/cmake/WriteInfoPlist.cmake
  COMMENT "Laying out Corvane.app"
  VERBATIM)
