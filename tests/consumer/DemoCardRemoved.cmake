# A host that sets the simulator up through its environment alone can take the card away in
# the middle of a transfer: with ZTSIM_REMOVE_CARD_AFTER the demo's write data step fails
# part-way, at the offset it had reached, and names the step.
#   cmake -DDEMO=path/to/ztdesfire-demo -P DemoCardRemoved.cmake
include(${CMAKE_CURRENT_LIST_DIR}/DemoRun.cmake)
require_definitions(DEMO)

foreach(setting ZTSIM_CARD_FILE ZTSIM_DEVICES ZTSIM_EMPTY_FIELD ZTSIM_REMOVE_CARD_AFTER)
    unset(ENV{${setting}})
endforeach()

# The number of the step that fails when the card leaves after `frames` card frames (99 when
# the whole issuance succeeds).
function(failing_step frames)
    set(ENV{ZTSIM_REMOVE_CARD_AFTER} ${frames})
    execute_process(COMMAND ${DEMO} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(result STREQUAL "0")
        set(step 99)
    elseif(out MATCHES "\\[ *([0-9]+)\\] [a-z0-9 ]+ FAILED")
        set(step ${CMAKE_MATCH_1})
    else()
        message(FATAL_ERROR "removal after ${frames} frames: exit status ${result} and no failed step:\n${out}${err}")
    endif()
    set(step ${step} PARENT_SCOPE)
    set(output "${out}${err}" PARENT_SCOPE)
endfunction()

run_demo("whole issuance" 0)
if(NOT output MATCHES "\\[ *([0-9]+)\\] write data +ok")
    message(FATAL_ERROR "the demo has no write data step:\n${output}")
endif()
set(write_step ${CMAKE_MATCH_1})

# The first frame count at which the write itself fails: the frames of the steps before it.
set(low 0)
set(high 2000)
failing_step(${high})
if(NOT step GREATER write_step)
    message(FATAL_ERROR "the card removed after ${high} frames still failed step ${step}")
endif()
while(low LESS high)
    math(EXPR middle "(${low} + ${high}) / 2")
    failing_step(${middle})
    if(step LESS write_step)
        math(EXPR low "${middle} + 1")
    else()
        set(high ${middle})
    endif()
endwhile()

# Some thirty frames into the write: more than one 1024-byte piece has gone.
math(EXPR frames "${low} + 30")
failing_step(${frames})
message(STATUS "card removed after ${frames} frames:\n${output}")
if(NOT step EQUAL write_step)
    message(FATAL_ERROR "the card removed after ${frames} frames failed step ${step}, not the write")
endif()
if(NOT output MATCHES "write data +\\.\\.\\. +written [1-9][0-9]*/")
    message(FATAL_ERROR "the write failed before any of it went to the card")
endif()
if(NOT output MATCHES "write data +FAILED [^\n]*at offset [1-9][0-9]* of")
    message(FATAL_ERROR "the failed write does not say how far it came")
endif()
if(NOT output MATCHES "file 1 now holds only part of the payload: put the card back and run")
    message(FATAL_ERROR "the failed write does not say what the card holds and what to do")
endif()
if(NOT output MATCHES "step \"write data\" failed")
    message(FATAL_ERROR "the failed step is not named")
endif()
