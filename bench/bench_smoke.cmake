# Runs the benchmark with its tiny count and checks that it wrote JSON that parses, with the
# service figures, the client library's, the round trips' tails, those of two instances side by
# side and the two validation rows; that the user's dump values are put back as they were and
# the dump folder removed; then one stop of each trace build, with the steps that each stamps;
# and that neither run left a service record behind.
file(REMOVE ${BENCH_JSON} ${BENCH_TRACE_JSON})
# The user's values before the run: a count of its own, and no folder.
set(dump_key "HKCU\\SOFTWARE\\QUENDO\\XEDA_SVR")
execute_process(COMMAND env XEDA_BUILD_DIR=${BUILD_DIR} ${WINE_RUN} reg.exe add ${dump_key} /v DumpCount /t REG_DWORD
                        /d 7 /f RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot set the user's DumpCount: ${result}")
endif()
execute_process(COMMAND env XEDA_BUILD_DIR=${BUILD_DIR} ${WINE_RUN} reg.exe delete ${dump_key} /v DumpFolder /f
                OUTPUT_QUIET ERROR_QUIET)
execute_process(
  COMMAND env XEDA_BUILD_DIR=${BUILD_DIR} ${BENCH_COMMAND} --no-build --quick --json ${BENCH_JSON}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the benchmark failed: ${result}")
endif()
execute_process(COMMAND env XEDA_BUILD_DIR=${BUILD_DIR} ${WINE_RUN} reg.exe query ${dump_key} /v DumpCount
                OUTPUT_VARIABLE count_value ERROR_QUIET)
execute_process(COMMAND env XEDA_BUILD_DIR=${BUILD_DIR} ${WINE_RUN} reg.exe query ${dump_key} /v DumpFolder
                RESULT_VARIABLE folder_found OUTPUT_VARIABLE folder_value ERROR_QUIET)
execute_process(COMMAND env XEDA_BUILD_DIR=${BUILD_DIR} ${WINE_RUN} reg.exe delete ${dump_key} /v DumpCount /f
                OUTPUT_QUIET ERROR_QUIET)
if(NOT count_value MATCHES "DumpCount[ \t]+REG_DWORD[ \t]+0x7[\r\n]" OR folder_found EQUAL 0)
  message(FATAL_ERROR "the benchmark did not put the user's dump values back: ${count_value} ${folder_value}")
endif()
if(EXISTS ${BUILD_DIR}/bench-dumps)
  message(FATAL_ERROR "the benchmark left its dump folder ${BUILD_DIR}/bench-dumps")
endif()
file(READ ${BENCH_JSON} json)
string(JSON figures ERROR_VARIABLE error LENGTH "${json}" figures)
if(error)
  message(FATAL_ERROR "the benchmark's JSON does not parse: ${error}")
endif()
set(names "")
math(EXPR last "${figures} - 1")
foreach(index RANGE ${last})
  string(JSON name GET "${json}" figures ${index} name)
  list(APPEND names "${name}")
endforeach()
# The round trips, the client library's among them, each with its calls' 99th percentile.
set(round_trips "Echo round trip" "Library Echo, 32-bit" "Library Invoke, 64-bit" "Echo round trip, request ring"
                "Invoke round trip, request ring")
foreach(expected "Service start" "Recovery, crash to answer" "Guarded fault, dump written" ${round_trips})
  list(FIND names "${expected}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the benchmark's JSON has no figure \"${expected}\": ${names}")
  endif()
  list(FIND round_trips "${expected}" round_trip)
  string(JSON p99 ERROR_VARIABLE error GET "${json}" figures ${found} call_p99_us median)
  if(NOT round_trip EQUAL -1 AND error)
    message(FATAL_ERROR "the figure \"${expected}\" has no 99th percentile: ${error}")
  endif()
endforeach()
# Two instances side by side, each figure against two minimal services.
string(JSON counts LENGTH "${json}" instances counts)
string(JSON count GET "${json}" instances counts 0)
string(JSON instance_figures LENGTH "${json}" instances figures)
if(NOT counts EQUAL 1 OR NOT count EQUAL 2 OR instance_figures EQUAL 0)
  message(FATAL_ERROR "the benchmark's JSON has no figures of two instances alone: ${counts} counts, the first "
                      "${count}, ${instance_figures} figures")
endif()
math(EXPR last "${instance_figures} - 1")
foreach(index RANGE ${last})
  string(JSON name GET "${json}" instances figures ${index} name)
  string(JSON baseline GET "${json}" instances figures ${index} baseline)
  if(NOT name MATCHES "^N = 2: " OR NOT baseline MATCHES "^minimal services")
    message(FATAL_ERROR "an instance figure is not of two instances: ${name} against ${baseline}")
  endif()
endforeach()

execute_process(
  COMMAND env XEDA_BUILD_DIR=${BUILD_DIR} ${BENCH_COMMAND} --no-build --stop-trace 1 --json ${BENCH_TRACE_JSON}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the stop trace failed: ${result}")
endif()
file(READ ${BENCH_TRACE_JSON} trace)
string(JSON steps LENGTH "${trace}" stop_trace steps)
math(EXPR last "${steps} - 1")
set(seen "")
foreach(index RANGE ${last})
  string(JSON step GET "${trace}" stop_trace steps ${index} name)
  foreach(column minimal_for_client minimal_for_request xedasvr_for_client xedasvr_for_request)
    string(JSON type TYPE "${trace}" stop_trace steps ${index} ${column})
    if(type STREQUAL "NUMBER")
      list(APPEND seen "${column}: ${step}")
    endif()
  endforeach()
endforeach()
# Both programs stamp their handler and their stopped report; only XEDASVR has a driver.
foreach(expected "minimal_for_client: handler has the stop" "xedasvr_for_request: handler has the stop"
                 "minimal_for_request: stopped report returned" "xedasvr_for_client: stopped report returned"
                 "xedasvr_for_client: driver library freed" "xedasvr_for_request: (process ended)")
  list(FIND seen "${expected}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the stop trace lacks \"${expected}\": ${seen}")
  endif()
endforeach()
list(FIND seen "minimal_for_client: driver library freed" found)
if(NOT found EQUAL -1)
  message(FATAL_ERROR "the minimal service has a driver step in the stop trace")
endif()

foreach(service "Quendo XEDA Service - 9101" "xedabench baseline service - 9101"
                "Quendo XEDA Service - 9103" "xedabench baseline service - 9103"
                "xedabench trace XEDASVR - 9101" "xedabench trace baseline - 9101")
  execute_process(COMMAND env XEDA_BUILD_DIR=${BUILD_DIR} ${WINE_RUN} sc.exe query "${service}"
                  RESULT_VARIABLE found OUTPUT_QUIET ERROR_QUIET)
  if(found EQUAL 0)
    message(FATAL_ERROR "the benchmark left the service \"${service}\" installed")
  endif()
endforeach()
string(JSON samples LENGTH "${json}" server_samples)
string(JSON validations LENGTH "${json}" validations)
if(NOT validations EQUAL 2)
  message(FATAL_ERROR "the benchmark's JSON has ${validations} validation rows instead of the standard and quick ones")
endif()
message(STATUS "bench_smoke: ${figures} figures, ${instance_figures} of two instances, ${samples} server samples, ${validations} validations")
