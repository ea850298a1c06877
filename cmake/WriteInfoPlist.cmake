# Writes Corvane.app/Contents/Info.plist; run at every build so GitCommit
# follows the checkout. The file is rewritten only when its content changes.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                OUTPUT_VARIABLE GIT_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE git_result ERROR_QUIET)
if(NOT git_result EQUAL 0 OR GIT_COMMIT STREQUAL "")
  set(GIT_COMMIT "")
endif()

foreach(dir MacOS Helpers Library/LaunchAgents Resources/platform-tools SharedSupport)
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
${commit_entry}</dict>
</plist>
")
set(plist "${APP_DIR}/Contents/Info.plist")
set(old "")
if(EXISTS "${plist}")
  file(READ "${plist}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${plist}" "${content}")
endif()
