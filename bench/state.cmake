orvalis_add_bench(bench_state
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_state.cpp ${CMAKE_CURRENT_SOURCE_DIR}/large_catalogue.cpp
  LIBS orvalis_fuzz_checks)
