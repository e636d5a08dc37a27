# Two processes keep their simulated cards in one card file and save it many times at once;
# then a third reads what they left. Each runs test_sim_card's SharedCardFile test.
#   cmake -DTEST=path/to/test_sim_card [-DEMULATOR=runner|args] -DCARD_FILE=path
#         -P CardFileTwoProcesses.cmake
foreach(required TEST CARD_FILE)
    if(NOT DEFINED ${required})
        message(FATAL_ERROR "${required} not given")
    endif()
endforeach()
set(runner "")
if(EMULATOR)
    string(REPLACE "|" ";" runner "${EMULATOR}")
endif()
set(test_command ${runner} ${TEST} --gtest_filter=SharedCardFile.*)

file(REMOVE ${CARD_FILE} ${CARD_FILE}.lock)
set(ENV{ZT_SHARED_CARD_FILE} ${CARD_FILE})
# Commands of one execute_process run at the same time.
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ZT_SHARED_CARD_TAG=1 ${test_command}
    COMMAND ${CMAKE_COMMAND} -E env ZT_SHARED_CARD_TAG=2 ${test_command}
    RESULTS_VARIABLE results OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message(STATUS "two writers: ${results}\n${output}${errors}")
if(NOT results STREQUAL "0;0")
    message(FATAL_ERROR "a writer failed: ${results}")
endif()
# A save that failed is only named on stderr (the card keeps its changes in memory).
if(errors MATCHES "cannot write the card file")
    message(FATAL_ERROR "a writer could not save the card file")
endif()
# A writer that skipped its test, or never got going, also ends with status 0.
foreach(writer 1 2)
    if(NOT errors MATCHES "writer ${writer} saved [0-9]+ times")
        message(FATAL_ERROR "writer ${writer} did not save the card file to the end")
    endif()
endforeach()
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ZT_SHARED_CARD_TAG=check ${test_command}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
message(STATUS "check: ${result}\n${output}${errors}")
if(NOT result STREQUAL "0")
    message(FATAL_ERROR "the file the writers left is not one whole card")
endif()
if(NOT output MATCHES "PASSED  \\] 1 test")
    message(FATAL_ERROR "the check did not run")
endif()
file(REMOVE ${CARD_FILE} ${CARD_FILE}.lock)
