# The whole program's peak memory on a stored catalogue.  It starts the real
# program, so run it under tools/headless.
orvalis_add_bench(bench_program_memory
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_program_memory.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/large_catalogue.cpp)
target_compile_definitions(bench_program_memory PRIVATE ORVALIS_PROGRAM="$<TARGET_FILE:orvalis>")
add_dependencies(bench_program_memory orvalis)
