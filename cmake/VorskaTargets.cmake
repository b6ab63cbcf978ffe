# Shared settings for the project's own targets: strict warnings, sanitizers, include roots.

set(VORSKA_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference -Werror)
# g++ 12 at -O3 reports std::string's own copies as overlapping (-Wrestrict, a known false
# positive of its libstdc++); the warning stays on for other compilers.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VORSKA_WARNINGS -Wno-restrict)
endif()

if(VORSKA_SANITIZE)
  string(REPLACE ";" "," _vorska_san "${VORSKA_SANITIZE}")
  add_compile_options(-fsanitize=${_vorska_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_vorska_san})
endif()

# Fuzzing: every target carries libFuzzer's coverage instrumentation; the fuzz targets
# themselves link the fuzzer (fuzz/CMakeLists.txt).
if(VORSKA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VORSKA_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# vorska_setup(target): warnings as errors. Include roots are not given here: every target
# names the views (below) it may include from, so a file that includes across a boundary the
# layering forbids does not build.
function(vorska_setup target)
  target_compile_options(${target} PRIVATE ${VORSKA_WARNINGS})
endfunction()

# vorska_view(name BASE PATH...): an INTERFACE target whose include root holds only the listed
# folders and headers of the project folder BASE, as links into the source tree; a file sees
# "PATH/..." through it and nothing else of BASE. Linking a view PRIVATE keeps it to the target.
function(vorska_view name base)
  set(_root ${PROJECT_BINARY_DIR}/include-views/${name})
  file(REMOVE_RECURSE ${_root})
  foreach(_path ${ARGN})
    get_filename_component(_dir ${_root}/${_path} DIRECTORY)
    file(MAKE_DIRECTORY ${_dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${base}/${_path} ${_root}/${_path} SYMBOLIC)
  endforeach()
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${_root})
endfunction()

# vorska_library(name): a static library of every .cpp in the current folder, whose headers
# others include as "<folder>/<header>" (the folder's own view, public).
function(vorska_library name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${_srcs})
  vorska_setup(${name})
  file(RELATIVE_PATH _folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(_parent ${_folder} DIRECTORY)
  get_filename_component(_leaf ${_folder} NAME)
  if(_parent STREQUAL "")
    set(_parent .)
  endif()
  vorska_view(${name}_view ${_parent} ${_leaf})
  target_link_libraries(${name} PUBLIC ${name}_view)
endfunction()

# vorska_test_suite(name LIBS...): one test program of every .cpp in the current folder. A folder
# may set VORSKA_SUITE_WRAPPER (a program the tests run under, e.g. umockdev-wrapper),
# VORSKA_SUITE_LABELS and VORSKA_SUITE_ENVIRONMENT (NAME=VALUE;...) before calling it.
function(vorska_test_suite name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${_srcs})
  vorska_setup(${name})
  target_link_libraries(${name} PRIVATE vorska_tests_view ${ARGN} GTest::gmock GTest::gtest_main
                                        Threads::Threads)
  target_compile_definitions(${name} PRIVATE VORSKA_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
                                             VORSKA_DRIVERS_DIR="${VORSKA_DRIVERS_DIR}")
  if(TARGET vorska_microcode)
    add_dependencies(${name} vorska_microcode)  # the suites read the shipped microcode
  endif()
  if(VORSKA_SUITE_WRAPPER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${VORSKA_SUITE_WRAPPER}")
  endif()
  set(_properties TIMEOUT 120)
  if(VORSKA_SUITE_LABELS)
    list(APPEND _properties LABELS "${VORSKA_SUITE_LABELS}")
  endif()
  if(VORSKA_SUITE_ENVIRONMENT)
    list(APPEND _properties ENVIRONMENT "${VORSKA_SUITE_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_properties})
endfunction()
