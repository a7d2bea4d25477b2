# Build helpers shared by every package.
#
#   qn_package(HDRS a.h SRCS a.cc DEPS qn::base::error fmt::fmt)
#     declares the target qn::<path with '/' as '::'> for the current folder;
#     a folder without sources becomes a header-only (INTERFACE) target.
#   qn_test(SRCS a_test.cc DEPS ... LABELS peer [WRAP cmd args...])
#     a gtest binary for the current package, registered with ctest; WRAP runs it under
#     another command (e.g. in fresh namespaces).
#   qn_bench(NAME x SRCS x_bench.cc DEPS ...)
#     a Google Benchmark binary. ctest runs it once briefly (test bench_x, label bench) to
#     catch faults under the build's sanitizers; its figures are taken by hand, never by ctest.
#   qn_fuzz(NAME x SRCS x_fuzz.cc DEPS ... [DEFS MACRO=1 ...])
#     a fuzz harness whose corpus is testdata/fuzz/x/ of the current package. Normally a
#     ctest, fuzz_x_replay, replays the corpus through it under the build's sanitizers;
#     with -DQN_FUZZ=ON (CXX=clang++-16, see scripts/fuzz) it becomes the libFuzzer binary
#     fuzz_x instead.

option(QN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QN_TSAN "Build with ThreadSanitizer" OFF)
option(QN_FUZZ "Build the libFuzzer harnesses (needs CXX=clang++-16)" OFF)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

# -Wrestrict is off: GCC 12 reports false overlaps inside std::string's operator+ at -O3
# (GCC bug 105651), which would break optimised builds of correct code.
set(QN_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-restrict)
set(QN_COMMON_FLAGS -fno-fast-math -ffp-contract=off)
if(QN_SANITIZE)
  list(APPEND QN_COMMON_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QN_TSAN)
  list(APPEND QN_COMMON_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # -O1, which ThreadSanitizer's own guide names as enough: three quarters of the compile
  # time of -O2. At -O1 GCC 12 reports uninitialised reads that cannot happen (inside
  # std::atomic's loads and std::optional's value); they stay warnings here, the optimised
  # builds keep them errors.
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g -DNDEBUG")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g -DNDEBUG")
  list(APPEND QN_WARNINGS -Wno-error=maybe-uninitialized)
endif()
if(QN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QN_FUZZ needs clang (CXX=clang++-16)")
  endif()
  # Clang 16 has what libstdc++ 12's <expected> needs but does not announce it yet.
  # Everything gets coverage counters; only the fuzz binaries link libFuzzer's main.
  list(APPEND QN_COMMON_FLAGS
       $<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
       -Wno-builtin-macro-redefined -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=undefined -fno-omit-frame-pointer -gline-tables-only)
  add_link_options(-fsanitize=address,undefined)
  # GCC is the compiler whose warnings gate the build; clang's differ, so they only show.
  set(QN_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
endif()
add_compile_options(${QN_COMMON_FLAGS})
# CI keeps line tables only (-g1): a sanitizer report still names every file and line, and
# the sanitizer builds compile an eighth faster. A developer's build keeps full debug
# information for gdb.
option(QN_LINE_TABLES_ONLY "Debug information as line tables only (CI's sanitizer builds)" OFF)
if(QN_LINE_TABLES_ONLY)
  add_compile_options(-g1)
endif()
# The sanitizer builds link some 250 test, benchmark and corpus-replay binaries, each with
# full debug information; lld links them several times faster than the default ld.bfd. The
# other builds (the agent as shipped, the benchmarks' Release build) keep ld.bfd.
if(QN_SANITIZE OR QN_TSAN)
  find_program(QN_LLD ld.lld)
  if(QN_LLD)
    add_link_options(-fuse-ld=lld)
  else()
    message(STATUS "ld.lld not found (Debian package lld): the sanitizer build links with ld.bfd")
  endif()
endif()
# Optimised builds put each function and datum in a section of its own, so that the linker
# leaves out what no binary reaches; every binary records only the shared libraries it
# calls. Fewer pages to load, relocate and keep resident. Nothing is exported from the
# programs (no -rdynamic): that would keep every function alive; crash reports and
# profiles name the programs' own functions from their symbol tables (base/symbolize).
add_compile_options($<$<NOT:$<CONFIG:Debug>>:-ffunction-sections>
                    $<$<NOT:$<CONFIG:Debug>>:-fdata-sections>)
add_link_options($<$<NOT:$<CONFIG:Debug>>:LINKER:--gc-sections> LINKER:--as-needed)

function(_qn_target_names out_name out_alias)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  string(REPLACE "/" "::" alias "${rel}")
  string(REPLACE "-" "_" alias "${alias}")
  set(${out_name} "qn_${name}" PARENT_SCOPE)
  set(${out_alias} "qn::${alias}" PARENT_SCOPE)
endfunction()

function(qn_package)
  cmake_parse_arguments(P "" "" "HDRS;SRCS;DEPS" ${ARGN})
  _qn_target_names(name alias)
  if(P_SRCS)
    add_library(${name} STATIC ${P_SRCS} ${P_HDRS})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${name} PUBLIC ${P_DEPS} Threads::Threads)
    target_compile_options(${name} PRIVATE ${QN_WARNINGS})
  else()
    add_library(${name} INTERFACE ${P_HDRS})
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${name} INTERFACE ${P_DEPS} Threads::Threads)
  endif()
  add_library(${alias} ALIAS ${name})
  set(QN_CURRENT_PACKAGE ${name} PARENT_SCOPE)
endfunction()

function(qn_test)
  cmake_parse_arguments(T "" "NAME" "SRCS;DEPS;LABELS;WRAP" ${ARGN})
  _qn_target_names(name alias)
  if(T_NAME)
    set(name "${name}_${T_NAME}")
  endif()
  set(exe "${name}_test")
  add_executable(${exe} ${T_SRCS})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  set(pkg)
  if(TARGET ${alias})
    set(pkg ${alias})
  endif()
  target_link_libraries(${exe} PRIVATE ${pkg} ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${exe} PRIVATE ${QN_WARNINGS})
  add_test(NAME ${exe} COMMAND ${T_WRAP} $<TARGET_FILE:${exe}>
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${exe} PROPERTIES ENVIRONMENT
    "QN_SOURCE_DIR=${CMAKE_SOURCE_DIR};QN_BINARY_DIR=${CMAKE_BINARY_DIR};AWS_EC2_METADATA_DISABLED=true"
    TIMEOUT 600)
  if(T_LABELS)
    set_tests_properties(${exe} PROPERTIES LABELS "${T_LABELS}")
  endif()
  # A long test is started first, so that the others run beside it rather than after it.
  if("long" IN_LIST T_LABELS)
    set_tests_properties(${exe} PROPERTIES COST 100000)
  endif()
endfunction()

function(qn_bench)
  cmake_parse_arguments(B "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(bench_${B_NAME} ${B_SRCS})
  target_include_directories(bench_${B_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(bench_${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_compile_options(bench_${B_NAME} PRIVATE ${QN_WARNINGS})
  # A few iterations of every benchmark; the side-by-side runs against outside programs that
  # some binaries make after their benchmarks are left out (QN_BENCH_NO_PT). A binary that is
  # a program of its own (bench_agent_rows) ignores the option. A benchmark that ends with
  # SkipWithError (its own check failed, or its input is missing) leaves the exit status at
  # 0 and prints "ERROR OCCURRED": that line fails the test.
  add_test(NAME bench_${B_NAME} COMMAND $<TARGET_FILE:bench_${B_NAME}> --benchmark_min_time=0.01
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(bench_${B_NAME} PROPERTIES LABELS bench TIMEOUT 600
    FAIL_REGULAR_EXPRESSION "ERROR OCCURRED" ENVIRONMENT
    "QN_SOURCE_DIR=${CMAKE_SOURCE_DIR};QN_BINARY_DIR=${CMAKE_BINARY_DIR};QN_BENCH_NO_PT=1")
endfunction()

function(qn_fuzz)
  cmake_parse_arguments(F "" "NAME" "SRCS;DEPS;DEFS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${F_NAME})
  if(QN_FUZZ)
    set(exe fuzz_${F_NAME})
    add_executable(${exe} ${F_SRCS})
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    # scripts/fuzz finds each harness's corpus here.
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${F_NAME}.corpus "${corpus}\n")
  else()
    set(exe fuzz_${F_NAME}_replay)
    # The replay driver is compiled once for all the harnesses.
    if(NOT TARGET qn_fuzz_replay_main)
      add_library(qn_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/base/fuzz/replay_main.cc)
      target_include_directories(qn_fuzz_replay_main PRIVATE ${CMAKE_SOURCE_DIR})
      target_compile_options(qn_fuzz_replay_main PRIVATE ${QN_WARNINGS})
    endif()
    add_executable(${exe} ${F_SRCS} $<TARGET_OBJECTS:qn_fuzz_replay_main>)
    add_test(NAME ${exe} COMMAND $<TARGET_FILE:${exe}> ${corpus})
    set_tests_properties(${exe} PROPERTIES LABELS fuzz TIMEOUT 600)
  endif()
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  set(pkg)
  _qn_target_names(name alias)
  if(TARGET ${alias})
    set(pkg ${alias})
  endif()
  target_link_libraries(${exe} PRIVATE ${pkg} ${F_DEPS} qn::base::fuzz)
  target_compile_options(${exe} PRIVATE ${QN_WARNINGS})
  target_compile_definitions(${exe} PRIVATE ${F_DEFS})
endfunction()
