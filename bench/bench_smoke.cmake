# Runs the benchmark with its tiny count and checks that it wrote JSON that parses.
file(REMOVE ${BENCH_JSON})
execute_process(
  COMMAND env XEDA_BUILD_DIR=${BUILD_DIR} ${BENCH_COMMAND} --no-build --quick --json ${BENCH_JSON}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the benchmark failed: ${result}")
endif()
file(READ ${BENCH_JSON} json)
string(JSON figures ERROR_VARIABLE error LENGTH "${json}" figures)
if(error)
  message(FATAL_ERROR "the benchmark's JSON does not parse: ${error}")
endif()
string(JSON samples LENGTH "${json}" server_samples)
message(STATUS "bench_smoke: ${figures} figures, ${samples} server samples")
