# Writes Corvane.app/Contents/Info.plist, the service's own property list
# (Contents/Helpers/CorvaneService-Info.plist), its launch agent
# (Contents/Library/LaunchAgents/com.halvorn.corvane.service.plist), the
# helper's lists and the runner's, network host's and macOS guest agent's
# bundles; run at
# every build so GitCommit follows the checkout. A file is rewritten only
# when its content changes.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                OUTPUT_VARIABLE GIT_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE git_result ERROR_QUIET)
if(NOT git_result EQUAL 0 OR GIT_COMMIT STREQUAL "")
  set(GIT_COMMIT "")
endif()

foreach(dir MacOS Helpers Library/LaunchAgents Library/LaunchDaemons Resources/platform-tools SharedSupport)
  file(MAKE_DIRECTORY "${APP_DIR}/Contents/${dir}")
endforeach()

set(commit_entry "")
if(NOT GIT_COMMIT STREQUAL "")
  set(commit_entry "\t<key>GitCommit</key>\n\t<string>${GIT_COMMIT}</string>\n")
endif()
set(content "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
\t<key>CFBundleExecutable</key>
\t<string>Corvane</string>
\t<key>CFBundleIdentifier</key>
\t<string>com.halvorn.corvane</string>
\t<key>CFBundleName</key>
\t<string>Corvane</string>
\t<key>CFBundlePackageType</key>
\t<string>APPL</string>
\t<key>CFBundleShortVersionString</key>
\t<string>${SHORT_VERSION}</string>
\t<key>CFBundleVersion</key>
\t<string>${BUILD_NUMBER}</string>
\t<key>CorvaneDeveloperID</key>
\t<${DEVELOPER_ID}/>
\t<key>CorvaneTeamIdentifier</key>
\t<string>${TEAM_IDENTIFIER}</string>
${commit_entry}</dict>
</plist>
")
function(write_if_changed file text)
  set(old "")
  if(EXISTS "${file}")
    file(READ "${file}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${file}" "${text}")
  endif()
endfunction()
write_if_changed("${APP_DIR}/Contents/Info.plist" "${content}")

set(plist_head "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
")
set(folder_text "Corvane reads virtual machines and disk images you keep here.")
set(volume_text "Corvane keeps virtual machines on this volume and needs to read and write them.")
write_if_changed("${APP_DIR}/Contents/Helpers/CorvaneService-Info.plist" "${plist_head}\
\t<key>CFBundleDisplayName</key>
\t<string>Corvane Background Service</string>
\t<key>CFBundleExecutable</key>
\t<string>CorvaneService</string>
\t<key>CFBundleIdentifier</key>
\t<string>com.halvorn.corvane.service</string>
\t<key>CFBundleName</key>
\t<string>CorvaneService</string>
\t<key>CFBundlePackageType</key>
\t<string>XPC!</string>
\t<key>CFBundleShortVersionString</key>
\t<string>${SHORT_VERSION}</string>
\t<key>CFBundleSupportedPlatforms</key>
\t<array>
\t\t<string>MacOSX</string>
\t</array>
\t<key>CFBundleVersion</key>
\t<string>${BUILD_NUMBER}</string>
\t<key>CorvaneDeveloperID</key>
\t<${DEVELOPER_ID}/>
\t<key>CorvaneTeamIdentifier</key>
\t<string>${TEAM_IDENTIFIER}</string>
${commit_entry}\
\t<key>LSMinimumSystemVersion</key>
\t<string>27.0</string>
\t<key>NSDesktopFolderUsageDescription</key>
\t<string>${folder_text}</string>
\t<key>NSDocumentsFolderUsageDescription</key>
\t<string>${folder_text}</string>
\t<key>NSDownloadsFolderUsageDescription</key>
\t<string>Corvane reads installer images and virtual machines you keep here.</string>
\t<key>NSNetworkVolumesUsageDescription</key>
\t<string>${volume_text}</string>
\t<key>NSRemovableVolumesUsageDescription</key>
\t<string>${volume_text}</string>
</dict>
</plist>
")

# The service's launch agent: started on demand for its Mach service, kept
# alive after a failing exit (75 asks for a restart), not after a clean one.
write_if_changed("${APP_DIR}/Contents/Library/LaunchAgents/com.halvorn.corvane.service.plist" "${plist_head}\
\t<key>AssociatedBundleIdentifiers</key>
\t<array>
\t\t<string>com.halvorn.corvane</string>
\t</array>
\t<key>BundleProgram</key>
\t<string>Contents/Helpers/CorvaneService</string>
\t<key>KeepAlive</key>
\t<dict>
\t\t<key>SuccessfulExit</key>
\t\t<false/>
\t</dict>
\t<key>Label</key>
\t<string>com.halvorn.corvane.service</string>
\t<key>MachServices</key>
\t<dict>
\t\t<key>com.halvorn.corvane.service</key>
\t\t<true/>
\t</dict>
\t<key>ProcessType</key>
\t<string>Interactive</string>
</dict>
</plist>
")

# The privileged helper's own property list: its identity and the version it
# reports.
write_if_changed("${APP_DIR}/Contents/Helpers/CorvaneAdminHelper-Info.plist" "${plist_head}\
\t<key>CFBundleExecutable</key>
\t<string>CorvaneAdminHelper</string>
\t<key>CFBundleIdentifier</key>
\t<string>CorvaneAdminHelper</string>
\t<key>CFBundleName</key>
\t<string>CorvaneAdminHelper</string>
\t<key>CFBundleShortVersionString</key>
\t<string>${SHORT_VERSION}</string>
\t<key>CFBundleVersion</key>
\t<string>${BUILD_NUMBER}</string>
\t<key>CorvaneDeveloperID</key>
\t<${DEVELOPER_ID}/>
\t<key>CorvaneTeamIdentifier</key>
\t<string>${TEAM_IDENTIFIER}</string>
${commit_entry}\
</dict>
</plist>
")

# The helper's launch daemon: run as root, started on demand for its Mach
# service; it ends itself when idle, so it isn't kept alive.
write_if_changed("${APP_DIR}/Contents/Library/LaunchDaemons/com.halvorn.corvane.adminhelper.plist" "${plist_head}\
\t<key>AssociatedBundleIdentifiers</key>
\t<array>
\t\t<string>com.halvorn.corvane</string>
\t</array>
\t<key>BundleProgram</key>
\t<string>Contents/Helpers/CorvaneAdminHelper</string>
\t<key>Label</key>
\t<string>com.halvorn.corvane.adminhelper</string>
\t<key>MachServices</key>
\t<dict>
\t\t<key>com.halvorn.corvane.adminhelper</key>
\t\t<true/>
\t</dict>
\t<key>UserName</key>
\t<string>root</string>
</dict>
</plist>
")

# The runner's own bundle: the service accepts a runner's reports only from a
# program whose bundle names the runner's identifier and the maker's team.
file(MAKE_DIRECTORY "${APP_DIR}/Contents/Helpers/CorvaneVMRunner.app/Contents/MacOS")
write_if_changed("${APP_DIR}/Contents/Helpers/CorvaneVMRunner.app/Contents/Info.plist" "${plist_head}\
\t<key>CFBundleDisplayName</key>
\t<string>Corvane VM Runner</string>
\t<key>CFBundleExecutable</key>
\t<string>CorvaneVMRunner</string>
\t<key>CFBundleIdentifier</key>
\t<string>com.halvorn.corvane.runner</string>
\t<key>CFBundleName</key>
\t<string>Corvane VM Runner</string>
\t<key>CFBundlePackageType</key>
\t<string>APPL</string>
\t<key>CFBundleShortVersionString</key>
\t<string>${SHORT_VERSION}</string>
\t<key>CFBundleVersion</key>
\t<string>${BUILD_NUMBER}</string>
\t<key>CorvaneDeveloperID</key>
\t<${DEVELOPER_ID}/>
\t<key>CorvaneTeamIdentifier</key>
\t<string>${TEAM_IDENTIFIER}</string>
${commit_entry}\
\t<key>LSMinimumSystemVersion</key>
\t<string>27.0</string>
</dict>
</plist>
")

# The network host's bundle: the `open` stand-in starts the executable its
# property list names; it runs in the background, without Dock icon or menu
# bar.
file(MAKE_DIRECTORY "${APP_DIR}/Contents/Helpers/CorvaneNetworkHost.app/Contents/MacOS")
write_if_changed("${APP_DIR}/Contents/Helpers/CorvaneNetworkHost.app/Contents/Info.plist" "${plist_head}\
\t<key>CFBundleDisplayName</key>
\t<string>Corvane Network Host</string>
\t<key>CFBundleExecutable</key>
\t<string>CorvaneNetworkHost</string>
\t<key>CFBundleIdentifier</key>
\t<string>com.halvorn.corvane.networkhost</string>
\t<key>CFBundleName</key>
\t<string>CorvaneNetworkHost</string>
\t<key>CFBundlePackageType</key>
\t<string>APPL</string>
\t<key>CFBundleShortVersionString</key>
\t<string>${SHORT_VERSION}</string>
\t<key>CFBundleVersion</key>
\t<string>${BUILD_NUMBER}</string>
\t<key>CorvaneDeveloperID</key>
\t<${DEVELOPER_ID}/>
\t<key>CorvaneTeamIdentifier</key>
\t<string>${TEAM_IDENTIFIER}</string>
${commit_entry}\
\t<key>LSBackgroundOnly</key>
\t<true/>
\t<key>LSMinimumSystemVersion</key>
\t<string>27.0</string>
\t<key>LSUIElement</key>
\t<true/>
</dict>
</plist>
")

# The macOS guest agent's bundle, in the runner's SharedSupport folder: the
# guest-tools disc carries it. Its version and build are the runner's, so the
# runner doesn't call it outdated; its identifier is also its defaults suite.
set(agent_app "${APP_DIR}/Contents/Helpers/CorvaneVMRunner.app/Contents/SharedSupport/CorvaneAgent.app")
foreach(dir MacOS Resources Library/LaunchAgents)
  file(MAKE_DIRECTORY "${agent_app}/Contents/${dir}")
endforeach()
write_if_changed("${agent_app}/Contents/Info.plist" "${plist_head}\
\t<key>CFBundleDisplayName</key>
\t<string>Corvane Agent</string>
\t<key>CFBundleExecutable</key>
\t<string>CorvaneAgent</string>
\t<key>CFBundleIconFile</key>
\t<string>AppIcon</string>
\t<key>CFBundleIdentifier</key>
\t<string>com.halvorn.corvane.agent</string>
\t<key>CFBundleName</key>
\t<string>CorvaneAgent</string>
\t<key>CFBundlePackageType</key>
\t<string>APPL</string>
\t<key>CFBundleShortVersionString</key>
\t<string>${SHORT_VERSION}</string>
\t<key>CFBundleVersion</key>
\t<string>${BUILD_NUMBER}</string>
\t<key>CorvaneTeamIdentifier</key>
\t<string>${TEAM_IDENTIFIER}</string>
${commit_entry}\
\t<key>LSUIElement</key>
\t<true/>
</dict>
</plist>
")
write_if_changed("${agent_app}/Contents/Library/LaunchAgents/com.halvorn.corvane.agent.plist" "${plist_head}\
\t<key>BundleProgram</key>
\t<string>Contents/MacOS/CorvaneAgent</string>
\t<key>KeepAlive</key>
\t<dict>
\t\t<key>SuccessfulExit</key>
\t\t<false/>
\t</dict>
\t<key>Label</key>
\t<string>com.halvorn.corvane.agent</string>
\t<key>LimitLoadToSessionType</key>
\t<string>Aqua</string>
\t<key>RunAtLoad</key>
\t<true/>
</dict>
</plist>
")
