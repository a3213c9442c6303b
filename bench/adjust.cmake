zarn_bench(adjust SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/adjust_bench.cpp DEPS zarn_adjust)
