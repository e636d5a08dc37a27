# Moves a factory card's master key to AES with the demo, as a deployment's first step does,
# and runs the demo again on the card it left (kept in CARD_FILE): the DES master key opens in
# a legacy session and the change to AES is made in it; later runs need --aes and the new key,
# and an AES master key changes again in an AES session.
#   cmake -DDEMO=path/to/ztdesfire-demo -DCARD_FILE=path -P DemoMasterKeyToAes.cmake
include(${CMAKE_CURRENT_LIST_DIR}/DemoRun.cmake)
require_definitions(DEMO CARD_FILE)

unset(ENV{ZTSIM_DEVICES})
unset(ENV{ZTSIM_EMPTY_FIELD})
file(REMOVE ${CARD_FILE})
get_filename_component(work_dir ${CARD_FILE} DIRECTORY)
file(MAKE_DIRECTORY ${work_dir})
set(ENV{ZTSIM_CARD_FILE} ${CARD_FILE})
set(first_key 8899AABBCCDDEEFF0011223344556677)
set(second_key 7766554433221100FFEEDDCCBBAA9988)
set(key_file ${work_dir}/aes-master-key.txt)
file(WRITE ${key_file} "${first_key}\n")

# From the factory DES key: legacy session, the change to AES, and the new key's AES session.
run_demo("to aes" 0 --aes --size 64 --set-picc-key-file ${key_file} --trace)
# The library's calls as the trace shows them: the last three are the legacy authentication,
# the change in its session and the AES authentication with the new key.
string(REGEX MATCHALL "call [A-Za-z]+ -> [^\n]*" calls "${output}")
string(JOIN "|" calls ${calls})
if(NOT calls MATCHES "\\|call Authenticate -> 1 ZT_OK\\|call ChangeKeyEx -> 1 ZT_OK\\|call AuthenticateAES -> 1 ZT_OK$")
    message(FATAL_ERROR "to aes: the change was not made in a legacy session: ${calls}")
endif()
expect("to aes" "authenticate card master +ok [^\n]*\\(DES, legacy session\\)")
expect("to aes" "change card master key +ok [^\n]*AES, version 01")
expect("to aes" "authenticate new master +ok [^\n]*\\(AES\\)")
expect("to aes" "card master key CHANGED \\(AES\\): this card now opens only with")
expect_no_key("to aes" ${first_key})

# A later process: --info and --check open the card with --aes and the new key; the factory key
# no longer does, and a run without --aes names the key's type.
run_demo("info with the new key" 0 --info --aes --picc-key-file ${key_file})
expect("info with the new key" "authenticate card master +ok [^\n]*\\(AES\\)")
expect("info with the new key" "AES card master key[^\n]*master key version 01")
run_demo("check with the new key" 0 --check --aes --size 64 --picc-key-file ${key_file})
expect("check with the new key" "card checked: application 5A4454 holds the payload")
run_demo("info with the factory key" 1 --info --aes --picc-key 00000000000000000000000000000000)
expect("info with the factory key" "authenticate card master +FAILED [^\n]*\\(not this card's master key\\)")
run_demo("info without --aes" 1 --info --picc-key-file ${key_file})
expect("info without --aes" "\\(the card master key is AES: add --aes\\)")

# From AES to another AES key, in an AES session: the first key then opens it no more.
run_demo("aes to aes" 0 --aes --size 64 --picc-key-file ${key_file} --set-picc-key ${second_key})
expect("aes to aes" "select card level +ok[^\n]*\n[^\n]*authenticate card master +ok [^\n]*\\(AES\\)")
expect("aes to aes" "card master key CHANGED \\(AES\\)")
expect_no_key("aes to aes" ${first_key})
expect_no_key("aes to aes" ${second_key})
run_demo("info with the first key" 1 --info --aes --picc-key-file ${key_file})
run_demo("info with the second key" 0 --info --aes --picc-key ${second_key})
expect("info with the second key" "card shown, nothing changed")
file(REMOVE ${CARD_FILE} ${key_file})
