# Precompiled headers: the stable, heavy headers that most sources include,
# compiled once per kind of target and reused by every target of that kind.
#
# A precompiled header is only valid for sources compiled with the same flags
# (clang refuses one built with other sanitizer or coverage options), so there
# is one holder target per kind: library code, library code instrumented for
# the fuzzers (the sanitized build's fuzz targets and what they link), test
# code (with GoogleTest and GoogleMock), and each of them with asio for
# libraries that use it. A holder is made on first use, so
# a build compiles a handful of precompiled headers, not one per library.
#
# The headers only speed the build up: every header still includes what it
# uses, which a build with -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON proves.

set(CORVANE_PCH_HEADERS
  <algorithm> <array> <chrono> <cstddef> <cstdint> <cstring> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <set> <span> <stdexcept> <string> <string_view> <system_error>
  <tuple> <type_traits> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>
  # The JSON tree's members are compiled once, in base/ (see the header):
  # every source calls them instead of compiling its own copies.
  "${PROJECT_SOURCE_DIR}/base/json_instantiation.h")
# GoogleTest prints a JSON tree as its text (see the header), not through the
# container printers it would otherwise expand in every test source.
set(CORVANE_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>
  "${PROJECT_SOURCE_DIR}/platform/testsupport/json_printing.h")
set(CORVANE_PCH_ASIO_HEADERS <asio.hpp>)
# The Qt class headers the widget folders share. Never the umbrella headers
# (<QtWidgets>): a source that includes one compiles several times slower.
set(CORVANE_PCH_QT_HEADERS
  <QApplication> <QColor> <QFont> <QHBoxLayout> <QLabel> <QObject> <QPainter> <QPalette> <QPixmap>
  <QPushButton> <QString> <QVBoxLayout> <QWidget>)

# Standalone asio from Debian's libasio-dev (headers only). Libraries whose
# sources include <asio...> link it (see cmake/Corvane.cmake), and so does
# their precompiled header, so definitions that configure asio belong on this
# target (platform/dispatch adds them) and reach every user alike.
if(NOT TARGET corvane_asio)
  add_library(corvane_asio INTERFACE)
  target_link_libraries(corvane_asio INTERFACE Threads::Threads)
endif()

# The holder of kind `kind` (library, library_fuzzed, test, each also with
# the suffix _asio, and then _qt for targets on Qt Widgets): a static library
# of one empty source whose only product is the header.
function(_corvane_pch_holder holder kind)
  set(source "${PROJECT_BINARY_DIR}/pch/${holder}.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "// Holds the precompiled header shared by ${kind} targets.\n")
  add_library(${holder} STATIC "${source}")
  set(headers ${CORVANE_PCH_HEADERS})
  target_link_libraries(${holder} PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  if(kind MATCHES "^test")
    list(APPEND headers ${CORVANE_PCH_TEST_HEADERS})
    target_link_libraries(${holder} PRIVATE GTest::gtest GTest::gmock)
    target_compile_options(${holder} PRIVATE ${CORVANE_WARNINGS} ${CORVANE_TEST_FLAGS})
  elseif(kind MATCHES "_fuzzed")
    target_compile_options(${holder} PRIVATE ${CORVANE_WARNINGS} ${CORVANE_FUZZ_FLAGS})
  else()
    target_compile_options(${holder} PRIVATE ${CORVANE_WARNINGS} ${CORVANE_LIBRARY_FLAGS})
  endif()
  if(kind MATCHES "asio")
    list(APPEND headers ${CORVANE_PCH_ASIO_HEADERS})
    target_link_libraries(${holder} PRIVATE corvane_asio)
  endif()
  if(kind MATCHES "_qt$")
    # The same Qt modules and definitions as the targets that use it.
    find_package(Qt6 REQUIRED COMPONENTS Widgets Gui Svg)
    list(APPEND headers ${CORVANE_PCH_QT_HEADERS})
    target_link_libraries(${holder} PRIVATE Qt6::Widgets Qt6::Gui Qt6::Svg)
  endif()
  target_precompile_headers(${holder} PRIVATE ${headers})
endfunction()

# Gives `target` the precompiled header of its kind. Its compile flags must
# be those of the kind (CORVANE_LIBRARY_FLAGS or CORVANE_TEST_FLAGS).
function(corvane_use_pch target kind)
  set(holder corvane_pch_${kind})
  if(NOT TARGET ${holder})
    _corvane_pch_holder(${holder} ${kind})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${holder})
endfunction()
