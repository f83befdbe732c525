# skip_notes.cmake -- ctest's steps before and after the tests (CTestCustom.cmake):
# `clear` removes the notes skipped tests left in an earlier run, `show` prints this
# run's, since ctest shows no output of a skipped test. A note is one file per test
# program (ziptools.skip_whole_test).
#
#   cmake -DNOTES=<dir> -DSTEP=clear|show -P skip_notes.cmake

if(STEP STREQUAL "clear")
  file(REMOVE_RECURSE "${NOTES}")
elseif(STEP STREQUAL "show")
  file(GLOB notes "${NOTES}/*.txt")
  foreach(note IN LISTS notes)
    file(READ "${note}" text)
    string(STRIP "${text}" text)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${text}")
  endforeach()
else()
  message(FATAL_ERROR "STEP must be clear or show, not '${STEP}'")
endif()
