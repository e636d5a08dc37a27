# Runs the demo's --ev2 against a simulated EV2 card kept in CARD_FILE: an issuance whose
# application steps run in an EV2 session, a check in a second process that opens it in one
# again, and the refusal of an EV1 card, which knows no EV2 authentication.
#   cmake -DDEMO=path/to/ztdesfire-demo -DCARD_FILE=path -P DemoEv2.cmake
include(${CMAKE_CURRENT_LIST_DIR}/DemoRun.cmake)
require_definitions(DEMO CARD_FILE)

unset(ENV{ZTSIM_DEVICES})
unset(ENV{ZTSIM_EMPTY_FIELD})
unset(ENV{ZTSIM_RANDOM_UID})
file(REMOVE ${CARD_FILE})
set(ENV{ZTSIM_CARD_FILE} ${CARD_FILE})

foreach(generation EV2 EV3)
    file(REMOVE ${CARD_FILE})
    set(ENV{ZTSIM_CARD_VERSION} ${generation})
    run_demo("${generation} issued" 0 --ev2 --size 512)
    expect("${generation} issued" "authenticate app key 0 +ok")
    expect("${generation} issued" "read back and verify +ok .*512 bytes match")
    expect("${generation} issued" "card issued: application 5A4454")
    run_demo("${generation} checked" 0 --check --ev2 --size 512)
    expect("${generation} checked" "card checked: application 5A4454 holds the payload")
endforeach()

file(REMOVE ${CARD_FILE})
set(ENV{ZTSIM_CARD_VERSION} EV1)
run_demo("EV1 card" 1 --ev2 --size 512)
expect("EV1 card" "authenticate app key 0 +FAILED .*illegal command code")
file(REMOVE ${CARD_FILE})
