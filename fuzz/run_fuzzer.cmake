# Runs one libFuzzer target for a bounded time (cmake -P; see fuzz/CMakeLists.txt):
#   -DFUZZER=<binary> -DWORK_DIR=<folder in the build tree> -DSEED_CORPORA=<dir>|<dir>...
# The duration is PELMO_FUZZ_SECONDS from the environment (default 4); PELMO_FUZZ_SEED, where set,
# fixes libFuzzer's random seed, so that a run repeats the same mutations. New inputs go to
# WORK_DIR/corpus and reproducers to WORK_DIR/artifacts/; the seed corpora are only read.
cmake_minimum_required(VERSION 3.25)

set(seconds 4)
if(DEFINED ENV{PELMO_FUZZ_SECONDS})
  set(seconds "$ENV{PELMO_FUZZ_SECONDS}")
endif()
if(NOT seconds MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "PELMO_FUZZ_SECONDS must be a positive number of seconds, not '${seconds}'")
endif()

get_filename_component(name "${FUZZER}" NAME)
set(corpus "${WORK_DIR}/corpus")
set(artifacts "${WORK_DIR}/artifacts")
set(log "${WORK_DIR}/fuzz.log")
file(MAKE_DIRECTORY "${corpus}" "${artifacts}")
string(REPLACE "|" ";" seeds "${SEED_CORPORA}")

# Beyond -max_total_time, the runner stops a fuzzer that does not end by itself.
set(seed_option "")
if(DEFINED ENV{PELMO_FUZZ_SEED})
  if(NOT "$ENV{PELMO_FUZZ_SEED}" MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "PELMO_FUZZ_SEED must be a positive number, not '$ENV{PELMO_FUZZ_SEED}'")
  endif()
  set(seed_option "-seed=$ENV{PELMO_FUZZ_SEED}")
endif()

math(EXPR limit "${seconds} + 120")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env ASAN_OPTIONS=detect_leaks=1
          "${FUZZER}" -max_total_time=${seconds} -max_len=4096 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${seed_option} "-artifact_prefix=${artifacts}/" "${corpus}" ${seeds}
  WORKING_DIRECTORY "${WORK_DIR}"
  INPUT_FILE /dev/null
  OUTPUT_FILE "${log}"
  ERROR_FILE "${log}"
  TIMEOUT ${limit}
  RESULT_VARIABLE status)

file(STRINGS "${log}" executed REGEX "^stat::number_of_executed_units:")
string(REGEX REPLACE "^stat::number_of_executed_units: *" "" executed "${executed}")
if(NOT status EQUAL 0)
  file(READ "${log}" output)
  file(GLOB found "${artifacts}/*")
  message("${output}")
  message(FATAL_ERROR "${name}: failed (${status}) after ${seconds} s; reproducers: ${found}")
endif()
file(GLOB corpus_files "${corpus}/*")
list(LENGTH corpus_files corpus_size)
message("${name}: ${executed} executions in ${seconds} s, no finding; working corpus "
        "${corpus_size} inputs (${corpus})")
