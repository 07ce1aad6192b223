# qv_add_test(NAME SOURCES... LIBS ...): one GoogleTest executable per area,
# each test case registered with CTest on its own.
function(qv_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # Linked at a fixed address: as a position-independent executable each test
  # binary carried a run-time relocation per pointer of the sanitizers' check
  # records (about 37 MB of the 146 MB of an ASan test binary).
  target_link_options(${name} PRIVATE -no-pie)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

function(qv_add_bench name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE benchmark::benchmark Threads::Threads)
  qv_figures_link(${name})
endfunction()

# Programs that report figures (benchmarks, soak runs): the optimising link,
# or with QV_BENCH_LTO off a plain one that refuses to run, since its
# figures would not stand for the engine's optimised build.
function(qv_figures_link target)
  if(QV_LTO AND NOT QV_BENCH_LTO)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/bench/NoFiguresWithoutLto.cpp)
  endif()
  qv_tool_link(${target})
endfunction()

# The developer tools and the programs above. Left alone, a link of objects
# that carry intermediate code runs the optimiser anyway, on one thread (a
# soak run's link took minutes); so either the parallel optimising link, or
# with QV_BENCH_LTO off the objects' ordinary machine code.
function(qv_tool_link target)
  if(QV_LTO AND NOT QV_BENCH_LTO)
    target_link_options(${target} PRIVATE -fno-lto)
  else()
    qv_lto_link(${target})
  endif()
endfunction()

# The final link of `target` with link-time optimisation when QV_LTO is on.
# GCC 12 reports a false string overflow in inlined std::string
# concatenation across units at that link; the same code compiles clean.
function(qv_lto_link target)
  if(QV_LTO)
    target_link_options(${target} PRIVATE -flto=auto -Wno-stringop-overflow)
  endif()
endfunction()

# Paths a test program uses (tools, games, source files), given to it relative
# to its own folder and resolved there by TestPath(): absolute paths in the
# compile line would differ between clones and defeat the compiler cache.
function(qv_test_paths target)
  foreach(pair IN LISTS ARGN)
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} name)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${pair}" ${start} -1 value)
    target_compile_definitions(${target} PRIVATE
      "${name}=\"$<PATH:RELATIVE_PATH,${value},$<TARGET_FILE_DIR:${target}>>\"")
  endforeach()
endfunction()
