# One bounded fuzz run (ctest, label "fuzz"):
#   cmake -DFUZZER=<program> -DSEEDS=<seed corpus> -DWORK=<run folder> -DRUNS=<n> [-DSEED=<n>] -P RunFuzzer.cmake
# The run's corpus (seeds plus what it finds) lives in WORK/corpus, so the
# committed seed folder is only read; it starts empty every run, so that a
# run of RUNS inputs from a fixed seed explores the same inputs everywhere.
# A finding fails the run; its input is WORK/crash-* (or leak-*, timeout-*,
# oom-*), replayable with `<program> <file>`.
foreach(_v FUZZER SEEDS WORK RUNS)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "RunFuzzer.cmake needs -D${_v}=...")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK}/corpus)
file(MAKE_DIRECTORY ${WORK}/corpus)
set(_seed "")
if(DEFINED SEED AND NOT SEED STREQUAL "0")
  set(_seed -seed=${SEED})
endif()
execute_process(
  COMMAND ${FUZZER} ${_seed} -runs=${RUNS} -timeout=10 -rss_limit_mb=2048 -max_len=65536
          -print_final_stats=1 -artifact_prefix=${WORK}/ ${WORK}/corpus ${SEEDS}
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "fuzzer ${FUZZER} found a fault (exit ${_rc}); input in ${WORK}")
endif()
