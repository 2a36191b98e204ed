orvalis_add_bench(bench_catalog
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_catalog.cpp ${CMAKE_CURRENT_SOURCE_DIR}/large_catalogue.cpp)
