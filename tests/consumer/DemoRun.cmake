# What the demo scripts share: checking their -D arguments, running the demo with an expected
# exit status, and matching its output. Included by DemoTwice.cmake and DemoFailures.cmake.

# Stops the script when one of the named variables was not given with -D.
function(require_definitions)
    foreach(required ${ARGN})
        if(NOT DEFINED ${required})
            message(FATAL_ERROR "${required} not given")
        endif()
    endforeach()
endfunction()

# Runs ${DEMO} with the arguments after the two named ones; output (stdout and stderr) is left
# in the caller's variable `output` for expect().
function(run_demo label expected_result)
    execute_process(COMMAND ${DEMO} ${ARGN}
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
    message(STATUS "${label}:\n${output}${errors}")
    if(NOT result STREQUAL expected_result)
        message(FATAL_ERROR "${label}: exit status ${result}, expected ${expected_result}")
    endif()
    set(output "${output}${errors}" PARENT_SCOPE)
endfunction()

function(expect label pattern)
    if(NOT output MATCHES "${pattern}")
        message(FATAL_ERROR "${label}: no line matches \"${pattern}\"")
    endif()
endfunction()
