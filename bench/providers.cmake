orvalis_add_bench(bench_providers
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_providers.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/child_server.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/http_server.cpp
  LIBS orvalis_fuzz_checks)
