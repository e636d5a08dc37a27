# Runs the demo against a simulated card kept in CARD_FILE: an issuance, then a check in a
# second process that must find the application, its new key and its payload; a check without
# the file must not.
#   cmake -DDEMO=path/to/ztdesfire-demo -DCARD_FILE=path -P DemoTwice.cmake
foreach(required DEMO CARD_FILE)
    if(NOT DEFINED ${required})
        message(FATAL_ERROR "${required} not given")
    endif()
endforeach()

function(run_demo label expected_result)
    execute_process(COMMAND ${DEMO} ${ARGN}
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
    message(STATUS "${label}:\n${output}${errors}")
    if(NOT result STREQUAL expected_result)
        message(FATAL_ERROR "${label}: exit status ${result}, expected ${expected_result}")
    endif()
    set(output "${output}" PARENT_SCOPE)
endfunction()

function(expect label pattern)
    if(NOT output MATCHES "${pattern}")
        message(FATAL_ERROR "${label}: no line matches \"${pattern}\"")
    endif()
endfunction()

# The user's own simulator settings would change what the runs see.
unset(ENV{ZTSIM_DEVICES})
unset(ENV{ZTSIM_EMPTY_FIELD})

file(REMOVE ${CARD_FILE})
set(ENV{ZTSIM_CARD_FILE} ${CARD_FILE})

run_demo("first run" 0)
expect("first run" "5A4454 not on the card")
expect("first run" "card issued: application 5A4454")
if(NOT EXISTS ${CARD_FILE})
    message(FATAL_ERROR "first run left no card file ${CARD_FILE}")
endif()

run_demo("second run" 0 --check)
expect("second run" "5A4454 found on the card")
expect("second run" "card checked: application 5A4454 holds the payload")

# The same check on a card that was not kept fails, so the second run's success came from the
# file.
unset(ENV{ZTSIM_CARD_FILE})
run_demo("fresh card" 1 --check)
expect("fresh card" "5A4454 not on the card")

file(REMOVE ${CARD_FILE})
