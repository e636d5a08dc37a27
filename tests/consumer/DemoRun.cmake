# What the demo scripts share: checking their -D arguments, running the demo with an expected
# exit status, matching its output and finding no key in it. Included by the Demo*.cmake
# scripts.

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

# Keys are matched case-blind, with or without separators between the bytes.
function(expect_no_key label key)
    string(TOLOWER "${output}" lowered)
    string(REGEX REPLACE "[^0-9a-f]" "" digits_only "${lowered}")
    string(TOLOWER "${key}" key)
    string(SUBSTRING "${key}" 0 12 head)
    if(digits_only MATCHES "${head}")
        message(FATAL_ERROR "${label}: the output shows key ${key}")
    endif()
endfunction()
