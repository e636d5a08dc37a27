# Runs the demo against a simulated card kept in CARD_FILE: an issuance, then a check in a
# second process that must find the application, its new key and its payload, then a second
# application issued without a format beside the first, then a wallet issued and its balance
# read by another process, then an AES application; a check without the file must fail.
#   cmake -DDEMO=path/to/ztdesfire-demo -DCARD_FILE=path -P DemoTwice.cmake
include(${CMAKE_CURRENT_LIST_DIR}/DemoRun.cmake)
require_definitions(DEMO CARD_FILE)

# The user's own simulator settings would change what the runs see.
unset(ENV{ZTSIM_DEVICES})
unset(ENV{ZTSIM_EMPTY_FIELD})

file(REMOVE ${CARD_FILE})
set(ENV{ZTSIM_CARD_FILE} ${CARD_FILE})

# A fresh card as --info shows it, without changing it.
run_demo("info on a fresh card" 0 --info)
expect("info on a fresh card" "DESFire EV1, 8192 bytes, UID 04 5A 3B 12 C4 80 01")
expect("info on a fresh card" "7936 bytes free")
expect("info on a fresh card" "settings 0F: DES card master key, master key changeable, listing free, creating and deleting applications free, settings changeable, master key version 00")
expect("info on a fresh card" "no applications")
expect("info on a fresh card" "card shown, nothing changed")

run_demo("first run" 0)
expect("first run" "5A4454 not on the card")
expect("first run" "card issued: application 5A4454")
if(NOT EXISTS ${CARD_FILE})
    message(FATAL_ERROR "first run left no card file ${CARD_FILE}")
endif()

# The issued card: its application listed, and the memory its file took gone; the card file
# is the same after it as before.
file(READ ${CARD_FILE} issued_card)
run_demo("info on an issued card" 0 --info)
expect("info on an issued card" "list applications +ok .* 1: 5A4454")
expect("info on an issued card" "read free memory +ok .* 3776 bytes free")
# The application's settings and its file's rights in words.
expect("info on an issued card" "show application +ok .*5A4454, settings 0F: 1 DES key, master key changeable")
expect("info on an issued card" "file 1: standard data file, plain, read free, write free, read and write free, change free, 4096 bytes")
file(READ ${CARD_FILE} card_after_info)
if(NOT issued_card STREQUAL card_after_info)
    message(FATAL_ERROR "--info changed the card:\n${issued_card}\n--- after ---\n${card_after_info}")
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

# A third payload does not fit beside them: the check before any change says how much the card
# has free and the largest payload that fits, and that size then fits.
run_demo("card full" 1 --no-format --aid 654321 --size 4096)
expect("card full" "check card memory +FAILED .*the card has 1664 bytes free.*the largest that fits is 1600 bytes \\(--size 1600\\); without --no-format the format frees the others. memory; nothing was changed")
run_demo("card full, largest payload" 0 --no-format --aid 654321 --size 1600)
expect("card full, largest payload" "check card memory +ok .* 1664 of 1664 bytes free needed")

# A wallet issued with a committed credit and debit; a second process finds its balance, and a
# check for a wallet that was never issued fails.
run_demo("no wallet" 1 --check --wallet)
expect("no wallet" "issued without --wallet")
run_demo("wallet" 0 --wallet)
expect("wallet" "read wallet balance        ok")
expect("wallet" "card issued: application 5A4454 and the wallet")
run_demo("wallet checked" 0 --check --wallet)
expect("wallet checked" "read wallet balance        ok         [0-9.]+ ms  750")
expect("wallet checked" "holds the payload and the wallet")
# A check that names the wallet's file as the data file, or takes the DES application for an
# AES one, says so rather than blame the payload's size or the key.
run_demo("wallet as data file" 1 --check --file-no 2)
expect("wallet as data file" "read file settings +FAILED .*file 2 is not a standard data file")
run_demo("des checked with --aes" 1 --check --aes)
expect("des checked with --aes" "authenticate new key +FAILED .*\\(its keys are DES: leave out --aes\\)")

# An AES application: issued in an EV1 session under the card's DES master key, checked by
# another process with AES authentication; a check without --aes cannot open its AES key.
run_demo("aes" 0 --aes)
expect("aes" "authenticate card master +ok .*DES, ISO session")
expect("aes" "create application +ok .*1 AES key")
expect("aes" "card issued: application 5A4454")
run_demo("aes checked" 0 --check --aes)
expect("aes checked" "card checked: application 5A4454 holds the payload")
run_demo("aes checked without --aes" 1 --check)
expect("aes checked without --aes" "authenticate new key +FAILED .*\\(its keys are AES: add --aes\\)")

# The same check on a card that was not kept fails, so the second run's success came from the
# file.
unset(ENV{ZTSIM_CARD_FILE})
run_demo("fresh card" 1 --check)
expect("fresh card" "5A4454 not on the card .*unless ZTSIM_CARD_FILE names a file")

file(REMOVE ${CARD_FILE})
