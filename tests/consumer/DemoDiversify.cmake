# Runs the demo's per-card keys against a simulated card kept in CARD_FILE that shows a random
# identifier: an issuance with --diversify reads the card's real UID in an EV1 session and sets
# the derived key; a check in a second process derives it again and opens the application; a
# check with another system identifier, or the master key itself, cannot; the same for AES.
#   cmake -DDEMO=path/to/ztdesfire-demo -DCARD_FILE=path -P DemoDiversify.cmake
include(${CMAKE_CURRENT_LIST_DIR}/DemoRun.cmake)
require_definitions(DEMO CARD_FILE)

unset(ENV{ZTSIM_DEVICES})
unset(ENV{ZTSIM_EMPTY_FIELD})
file(REMOVE ${CARD_FILE})
set(ENV{ZTSIM_CARD_FILE} ${CARD_FILE})
set(ENV{ZTSIM_RANDOM_UID} 1)
set(master --new-key 00112233445566778899AABBCCDDEEFF --size 64)

run_demo("no master key" 2 --diversify 5A54)
expect("no master key" "--diversify needs the master key")
run_demo("system identifier too long" 2 --diversify 5A5401020304 ${master})
expect("system identifier too long" "at most 5 bytes without --aes")
# A bad identifier is named before the missing master key: it stays wrong once that is given.
run_demo("odd identifier, no master key" 2 --diversify 5A5)
expect("odd identifier, no master key" "--diversify: expected the system identifier in whole bytes")
run_demo("long identifier, no master key" 2 --aes --diversify 00112233445566778899AABBCCDDEEFF0011223344556677)
expect("long identifier, no master key" "--diversify: a system identifier of at most 21 bytes\n")
# --info with --diversify is refused as such, not sent off to find a master key first.
run_demo("info, no master key" 2 --info --diversify 5A54)
expect("info, no master key" "--info excludes --diversify")

foreach(kind des aes)
    # Not named aes: a script runs without policy CMP0054, so if() would read the quoted "aes"
    # below as that variable and never take the AES branch.
    set(aes_option "")
    if(kind STREQUAL "aes")
        set(aes_option --aes)
    endif()
    run_demo("${kind} issued" 0 --diversify 5A54 ${master} ${aes_option})
    expect("${kind} issued" "read card UID +ok .*UID 04 5A 3B 12 C4 80 01 behind the random")
    expect("${kind} issued" "change app key 0 +ok .*key: diversified for this card")
    expect("${kind} issued" "card issued: application 5A4454")
    run_demo("${kind} checked" 0 --check --diversify 5A54 ${master} ${aes_option})
    expect("${kind} checked" "card checked: application 5A4454 holds the payload")
    run_demo("${kind} other system" 1 --check --diversify 5A55 ${master} ${aes_option})
    expect("${kind} other system" "authenticate new key +FAILED")
    run_demo("${kind} master key itself" 1 --check ${master} ${aes_option})
    expect("${kind} master key itself" "authenticate new key +FAILED")
endforeach()

file(REMOVE ${CARD_FILE})
