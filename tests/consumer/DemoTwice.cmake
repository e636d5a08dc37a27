# Runs the demo against a simulated card kept in CARD_FILE: an issuance, then a check in a
# second process that must find the application, its new key and its payload, then a second
# application issued without a format beside the first; a check without the file must fail.
#   cmake -DDEMO=path/to/ztdesfire-demo -DCARD_FILE=path -P DemoTwice.cmake
include(${CMAKE_CURRENT_LIST_DIR}/DemoRun.cmake)
require_definitions(DEMO CARD_FILE)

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

# Without a format the first application stays beside a second one (small enough to fit the
# card's memory next to it), and still opens with its own key.
run_demo("second application" 0 --no-format --aid 123456 --size 2048)
expect("second application" "123456 not on the card")
expect("second application" "card issued: application 123456")
run_demo("first application kept" 0 --check)
expect("first application kept" "card checked: application 5A4454 holds the payload")
run_demo("second application checked" 0 --check --aid 123456 --size 2048)
expect("second application checked" "card checked: application 123456 holds the payload")

# The same check on a card that was not kept fails, so the second run's success came from the
# file.
unset(ENV{ZTSIM_CARD_FILE})
run_demo("fresh card" 1 --check)
expect("fresh card" "5A4454 not on the card")

file(REMOVE ${CARD_FILE})
