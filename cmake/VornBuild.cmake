# Shared build helpers: warnings, sanitizers, one function per kind of target.

set(VORN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
    -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 at -O3 reports std::string concatenation as overlapping copies (a known false positive).
  list(APPEND VORN_WARNINGS -Wno-restrict)
  # g++ 12 at -O3 also reports "potential null pointer dereference" deep inside Asio's scheduler
  # and std::shared_ptr once coroutines are inlined (false positives of the same kind).
  if(CMAKE_BUILD_TYPE STREQUAL "Release" OR CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    list(APPEND VORN_WARNINGS -Wno-null-dereference)
    # And "may be used uninitialized" through inlined std::optional and std::variant destructors
    # (engaged members it cannot see were set); the sanitized debug builds keep the warning.
    list(APPEND VORN_WARNINGS -Wno-maybe-uninitialized)
    # And "mismatched new and delete" on Asio's coroutine frames, which pair its own operator new
    # and delete that g++ does not match up once they are inlined.
    list(APPEND VORN_WARNINGS -Wno-mismatched-new-delete)
  endif()
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 guards <expected> behind a concepts level that clang 16 does not announce.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()
if(VORN_WERROR)
  list(APPEND VORN_WARNINGS -Werror)
endif()

if(VORN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The library's own bounds checks (operator[], front(), back() on empty containers) as well.
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()

if(VORN_TSAN)
  if(VORN_SANITIZE)
    message(FATAL_ERROR "VORN_TSAN and VORN_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # g++ 12 warns that ThreadSanitizer does not model atomic_thread_fence (used inside Asio).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND VORN_WARNINGS -Wno-tsan)
  endif()
endif()

if(VORN_FUZZ)
  # Every library carries coverage instrumentation; only fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# vorn_library(<name> SOURCES ... DEPS ...): one room's library, public headers under include/.
function(vorn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vorn_testing(<room> DEPS ...): the room's test support, kept in <room>/testing/ (headers under
# testing/include/vorn/<room>/testing/, sources in testing/src/) and built as the test-only target
# vorn_<room>_testing, for the tests of this room and of the rooms above it. Codec's, the lowest,
# holds what every room's tests share (temporary folders, bytes, log capture, the peer rule) as
# vorn/testing/*.h. It exists only when
# the tests are built, so no product target can link it. A room whose support is headers only gets
# an interface target.
function(vorn_testing room)
  if(NOT VORN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  string(REPLACE "-" "_" id ${room})
  set(name vorn_${id}_testing)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/testing)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${dir}/include PRIVATE ${dir}/src)
    target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${dir}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vorn_test(<name> SOURCES ... DEPS ... [LABELS ...]): one GoogleTest binary registered with CTest.
function(vorn_test name)
  if(NOT VORN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # Designated initializers that leave defaulted fields out are how tests spell their cases.
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS} -Wno-conversion -Wno-sign-conversion
                         -Wno-missing-field-initializers)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS};unit")
endfunction()

# vorn_fuzz(<name> SOURCES ... DEPS ...): a libFuzzer target.
function(vorn_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
