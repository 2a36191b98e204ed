# Engine figures: play-to-first-frame times (median of 10) and the cost of
# playing 1080p30 H.264 on each video output.  Starts its own Xvfb when no
# display is set.
orvalis_add_bench(bench_player
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_player.cpp
          ${CMAKE_SOURCE_DIR}/tests/player/player_media.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/http_server.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/temp_env.cpp
  LIBS orvalis_engine)
target_compile_definitions(bench_player PRIVATE
  ORVALIS_PLAYER_MEDIA_DIR="${CMAKE_CURRENT_BINARY_DIR}/player-media")
