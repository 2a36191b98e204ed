orvalis_add_bench(bench_downloads SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_downloads.cpp)
# The downloads page of the real window beside curl; run under tools/headless.
find_package(GTest REQUIRED)
orvalis_add_bench(bench_downloads_page
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_downloads_page.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/child_server.cpp
          ${CMAKE_SOURCE_DIR}/tests/app/cover_test_support.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/http_server.cpp
  LIBS orvalis_app GTest::gtest)
