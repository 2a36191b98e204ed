orvalis_add_bench(bench_catalog
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_catalog.cpp ${CMAKE_CURRENT_SOURCE_DIR}/large_catalogue.cpp)
find_package(GTest REQUIRED)
# The catalogue page of the real window on 200,000 entries; run under
# tools/headless, its trace gives the page's figures.
orvalis_add_bench(bench_catalog_page
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_catalog_page.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/large_catalogue.cpp
          ${CMAKE_SOURCE_DIR}/tests/app/cover_test_support.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/http_server.cpp
  LIBS orvalis_app orvalis_fuzz_checks GTest::gtest)
