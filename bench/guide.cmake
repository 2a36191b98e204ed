orvalis_add_bench(bench_guide
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_guide.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/xmltv_generator.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/child_server.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/http_server.cpp
  LIBS orvalis_fuzz_checks PkgConfig::ZLIB)
