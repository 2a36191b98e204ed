orvalis_add_bench(bench_downloads SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_downloads.cpp)
