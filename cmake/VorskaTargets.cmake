# Shared settings for the project's own targets: strict warnings, sanitizers, include roots.

set(VORSKA_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference -Werror)

if(VORSKA_SANITIZE)
  string(REPLACE ";" "," _vorska_san "${VORSKA_SANITIZE}")
  add_compile_options(-fsanitize=${_vorska_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_vorska_san})
endif()

# vorska_setup(target): warnings as errors and the include roots every target uses.
function(vorska_setup target)
  target_compile_options(${target} PRIVATE ${VORSKA_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/driver ${PROJECT_SOURCE_DIR})
endfunction()

# vorska_library(name DIR): a static library of every .cpp in the folder.
function(vorska_library name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${_srcs})
  vorska_setup(${name})
endfunction()

# vorska_test_suite(name LIBS...): one test program of every .cpp in the current folder.
function(vorska_test_suite name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${_srcs})
  vorska_setup(${name})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE VORSKA_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
                                             VORSKA_DRIVERS_DIR="${VORSKA_DRIVERS_DIR}")
  if(TARGET vorska_microcode)
    add_dependencies(${name} vorska_microcode)  # the suites read the shipped microcode
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
