orvalis_add_bench(bench_growth SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_growth.cpp
                  LIBS orvalis_fuzz_checks)
