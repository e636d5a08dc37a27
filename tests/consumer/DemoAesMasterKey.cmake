# Runs the demo's AES issuance on a card kept in CARD_FILE whose card master key is AES (the
# key given as PICC_KEY), as another process left it: the master key must take the AES
# authentication (a run without --aes names the key's type), and the application issued beside
# the card's own must open with AES in a further run.
#   cmake -DDEMO=path/to/ztdesfire-demo -DCARD_FILE=path -DPICC_KEY=hex -P DemoAesMasterKey.cmake
include(${CMAKE_CURRENT_LIST_DIR}/DemoRun.cmake)
require_definitions(DEMO CARD_FILE PICC_KEY)

unset(ENV{ZTSIM_DEVICES})
unset(ENV{ZTSIM_EMPTY_FIELD})
if(NOT EXISTS ${CARD_FILE})
    message(FATAL_ERROR "no card file ${CARD_FILE} to start from")
endif()
set(ENV{ZTSIM_CARD_FILE} ${CARD_FILE})

# Without --aes the right key cannot open it, and the demo says why instead of calling it the
# wrong key; --info with --aes shows the card.
run_demo("aes master key without --aes" 1 --no-format --picc-key ${PICC_KEY})
expect("aes master key without --aes" "authenticate card master +FAILED .*\\(the card master key is AES: add --aes\\)")
run_demo("info without --aes" 1 --info --picc-key ${PICC_KEY})
expect("info without --aes" "authenticate card master +FAILED .*\\(the card master key is AES: add --aes\\)")
run_demo("info with --aes" 0 --info --aes --picc-key ${PICC_KEY})
expect("info with --aes" "authenticate card master +ok .*\\(AES\\)")
run_demo("aes master key" 0 --aes --no-format --picc-key ${PICC_KEY})
expect("aes master key" "authenticate card master +ok .*\\(AES\\)")
expect("aes master key" "card issued: application 5A4454")
run_demo("aes master key checked" 0 --check --aes)
expect("aes master key checked" "card checked: application 5A4454 holds the payload")
