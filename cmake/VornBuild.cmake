# Shared build helpers: warnings, sanitizers, one function per kind of target.

# Linking one sanitized test program takes about 4 GB of memory (`engine_tests`: 4.1 GB at its
# peak): with every core linking at once a build runs the machine out of memory (the kernel kills
# the linker). At most one link per 4.5 GB of memory runs at once (VORN_LINK_JOBS overrides it);
# compiles are not limited.
cmake_host_system_information(RESULT vorn_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR vorn_default_link_jobs "${vorn_memory_mib} / 4608")
if(vorn_default_link_jobs LESS 1)
  set(vorn_default_link_jobs 1)
endif()
set(VORN_LINK_JOBS ${vorn_default_link_jobs} CACHE STRING "Links that may run at once")
set_property(GLOBAL APPEND PROPERTY JOB_POOLS vorn_link=${VORN_LINK_JOBS})
set(CMAKE_JOB_POOL_LINK vorn_link)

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
    if(VORN_PCH)
      # With the precompiled header g++ 12 inlines differently and reports char_traits' memcpy
      # of a string copy as overflowing or out of bounds (false positives of the same kind).
      list(APPEND VORN_WARNINGS -Wno-stringop-overflow -Wno-array-bounds)
    endif()
  endif()
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 guards <expected> behind a concepts level that clang 16 does not announce.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()
if(VORN_WERROR)
  list(APPEND VORN_WARNINGS -Werror)
endif()

# Where several build directories share a small disk: the linker compresses debug information
# (a fifth of a sanitized test program; the sanitizers' symbolizer reads it so). It costs a link
# about half its time again (`engine_tests`: 20 s to 31 s), so it is off unless asked for.
option(VORN_COMPRESS_DEBUG "Compress the debug information of linked programs" OFF)
if(VORN_COMPRESS_DEBUG)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

if(VORN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # A sanitized test program is about 1 GB, a third of it relocations of UBSan's check-site data,
  # which a position-dependent program does not need. Objects are unchanged, so the compiler cache
  # still serves them.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  # The library's own bounds checks (operator[], front(), back() on empty containers) as well.
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()

if(VORN_TSAN)
  if(VORN_SANITIZE)
    message(FATAL_ERROR "VORN_TSAN and VORN_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # (ThreadSanitizer needs a position-independent program.)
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

# Precompiled headers: the standard library, Asio, OpenSSL, spdlog and fmt (and GoogleTest for
# the tests) take most of a translation unit's parsing, so each configuration parses them once.
# Beast and Asio's sockets stay out: only the HTTP client's few units use them, and a larger
# header costs every other unit more to load than it saves those. Two shared headers, built by
# the targets vorn_pch and vorn_test_pch, are reused by every library, test and fuzz target
# (REUSE_FROM). A reused header must be built with the same macros as the unit that takes it
# (g++ rejects it otherwise, and -Winvalid-pch with -Werror makes that an error), so every target
# that takes one carries the same definitions: those of the third-party targets the headers
# belong to.
# Off by default. Measured by hand, a coroutine-heavy unit under the sanitizers compiles 15-20%
# faster with it and the smallest units about half a second slower (loading the header), so a
# whole build gains little; ccache caches such units only with the sloppiness "pch_defines,
# time_macros", and the optimised builds need two more of g++ 12's false-positive warnings
# silenced with it. The sanitizer builds and ThreadSanitizer build it cleanly.
option(VORN_PCH "Precompile the heavy third-party headers once per configuration" OFF)
set(VORN_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem> <functional>
    <map> <memory> <mutex> <optional> <span> <string> <string_view> <utility> <variant> <vector>
    <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
    <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp> <openssl/evp.h> <spdlog/spdlog.h>
    <fmt/format.h>)
set(VORN_PCH_TEST_HEADERS ${VORN_PCH_HEADERS} <gtest/gtest.h>)

# Makes vorn_pch (and vorn_test_pch with the tests); called once, before the first room.
function(vorn_pch_targets)
  if(NOT VORN_PCH)
    return()
  endif()
  set(pch_source ${CMAKE_BINARY_DIR}/vorn_pch.cpp)
  if(NOT EXISTS ${pch_source})
    file(WRITE ${pch_source} "// The unit that builds the shared precompiled header.\n")
  endif()
  add_library(vorn_pch OBJECT ${pch_source})
  target_link_libraries(vorn_pch PRIVATE Boost::headers OpenSSL::Crypto spdlog::spdlog fmt::fmt
                                         Threads::Threads)
  target_compile_options(vorn_pch PRIVATE ${VORN_WARNINGS} -pthread)
  target_precompile_headers(vorn_pch PRIVATE ${VORN_PCH_HEADERS})
  vorn_pch_definitions(vorn_pch)
  if(VORN_TESTS)
    add_library(vorn_test_pch OBJECT ${pch_source})
    target_link_libraries(vorn_test_pch PRIVATE Boost::headers OpenSSL::Crypto spdlog::spdlog fmt::fmt
                                                Threads::Threads GTest::gtest)
    target_compile_options(vorn_test_pch PRIVATE ${VORN_WARNINGS} -pthread)
    target_precompile_headers(vorn_test_pch PRIVATE ${VORN_PCH_TEST_HEADERS})
    vorn_pch_definitions(vorn_test_pch TEST)
  endif()
endfunction()

# vorn_pch_definitions(<target> [TEST]): the macros every unit that takes a shared header carries.
function(vorn_pch_definitions target)
  set(from spdlog::spdlog fmt::fmt Boost::headers)
  foreach(lib Boost::container Boost::json Boost::url)
    if(TARGET ${lib})
      list(APPEND from ${lib})
    endif()
  endforeach()
  if("TEST" IN_LIST ARGN)
    list(APPEND from GTest::gtest)
  endif()
  foreach(lib IN LISTS from)
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
endfunction()

# vorn_use_pch(<target> [TEST]): the target's units take the shared precompiled header (the test
# one with TEST).
function(vorn_use_pch target)
  if(NOT VORN_PCH)
    return()
  endif()
  if("TEST" IN_LIST ARGN)
    target_precompile_headers(${target} REUSE_FROM vorn_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM vorn_pch)
  endif()
  vorn_pch_definitions(${target} ${ARGN})
  # -pthread defines a macro of its own (_REENTRANT): the header and every unit that takes it are
  # built with it, whether or not a dependency already asks for it.
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

# vorn_library(<name> SOURCES ... DEPS ...): one room's library, public headers under include/.
function(vorn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  vorn_use_pch(${name})
endfunction()

# vorn_testing(<room> DEPS ...): the room's test support, kept in <room>/testing/ (headers under
# testing/include/vorn/<room>/testing/, sources in testing/src/) and built as the test-only target
# vorn_<room>_testing, for the tests of this room and of the rooms above it. Codec's, the lowest,
# holds what every room's tests share (temporary folders, bytes, log capture, the peer rule) as
# vorn/testing/*.h. It exists only when the tests are built, so no product target can link it. A
# room whose support is headers only gets an interface target.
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

# vorn_test(<name> SOURCES ... DEPS ... [LABELS <label>]): one GoogleTest binary registered with
# CTest. LABELS takes one label (gtest_discover_tests would read a list's second item as a
# property name).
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
  vorn_use_pch(${name} TEST)
  # A test is `unit` unless it needs a peer: `ctest -L unit` then runs without any, and
  # `ctest -L peer` runs exactly the peer tests.
  if(NOT "peer" IN_LIST ARG_LABELS)
    list(APPEND ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
  # After the discovered tests: gives the long ones their cost (see the file).
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${PROJECT_SOURCE_DIR}/cmake/test_costs.cmake)
endfunction()

# vorn_fuzz(<name> SOURCES ... DEPS ...): a libFuzzer target.
function(vorn_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  vorn_use_pch(${name})
endfunction()

# smbtorture's smb2 suites against one test daemon, checked against that daemon's known-failure
# list. Each suite is its own CTest entry named <prefix>.<suite> (the script lists the suites) so
# that they run side by side; COST puts the slow ones at the front of a parallel run. PROPERTIES
# adds test properties to every entry.
function(vorn_smbtorture_suites prefix daemon knownfail)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "PROPERTIES")
  set(script ${PROJECT_SOURCE_DIR}/tools/smb/smb_files_peer_test.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  execute_process(COMMAND /usr/bin/python3 ${script} --list-suites
                  OUTPUT_VARIABLE suites OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" suites "${suites}")
  foreach(suite IN LISTS suites)
    add_test(NAME ${prefix}.${suite}
             COMMAND /usr/bin/python3 ${script} $<TARGET_FILE:${daemon}> ${knownfail} --suite ${suite})
    set_tests_properties(${prefix}.${suite} PROPERTIES LABELS peer TIMEOUT 1300 COST 100 ${arg_PROPERTIES})
  endforeach()
  # smb2.notify is the longest suite (two minutes, nearly all of it waiting out notification
  # time-outs): first of all, and on one slot whatever the others take, so that it never waits
  # for several free slots and then ends the run alone.
  if(TEST ${prefix}.smb2.notify)
    set_tests_properties(${prefix}.smb2.notify PROPERTIES COST 200 PROCESSORS 1)
  endif()
endfunction()
