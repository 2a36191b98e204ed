orvalis_add_bench(bench_filters
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_filters.cpp ${CMAKE_CURRENT_SOURCE_DIR}/large_catalogue.cpp)
