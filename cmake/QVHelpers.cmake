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
  if(QV_LTO AND NOT QV_BENCH_LTO)
    # Figures from this link would not stand for the engine's optimised one.
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench/NoFiguresWithoutLto.cpp)
    target_link_options(${name} PRIVATE -fno-lto)
  else()
    qv_lto_link(${name})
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
