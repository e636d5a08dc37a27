# Runs the demo where it must fail or must keep quiet: a failed step is named and ends the run
# with status 1, a wrong command line with status 2, and no key given to it is ever printed.
#   cmake -DDEMO=path/to/ztdesfire-demo -DWORK_DIR=path [-DLOADER_PATH_VARIABLE=LD_LIBRARY_PATH]
#         -P DemoFailures.cmake
# LOADER_PATH_VARIABLE names the variable that puts the driver on the search path; with
# LD_LIBRARY_PATH a run without the driver is tried as well.
include(${CMAKE_CURRENT_LIST_DIR}/DemoRun.cmake)
require_definitions(DEMO WORK_DIR)

unset(ENV{ZTSIM_CARD_FILE})
unset(ENV{ZTSIM_DEVICES})
unset(ENV{ZTSIM_EMPTY_FIELD})
file(MAKE_DIRECTORY ${WORK_DIR})

# Every option the demo takes is documented.
run_demo("help" 0 --help)
foreach(option --list --device --picc-key --picc-key-file --aid --keys --file-no --data --size
               --new-key --new-key-file --set-picc-key --set-picc-key-file --no-format --wallet
               --aes --check --info --trace --help)
    expect("help" "  ${option}")
endforeach()

run_demo("unknown option" 2 --frobnicate)
expect("unknown option" "unknown option --frobnicate")

# A key whose option was mistyped is a stray word on the command line; it is not repeated.
set(stray_key 00112233445566778899AABBCCDDEEFF)
run_demo("mistyped option" 2 --picc-kee ${stray_key})
expect_no_key("mistyped option" ${stray_key})
run_demo("stray word" 2 ${stray_key})
expect_no_key("stray word" ${stray_key})
# A stray word that cannot be a key is shown, so that the user sees which one.
run_demo("stray word shown" 2 --list extra)
expect("stray word shown" "unexpected argument 2 \"extra\"")

run_demo("bad key" 2 --new-key 0011)
expect("bad key" "--new-key: expected 16 hex digits \\(a DES key\\), 32 ")
run_demo("bad new card master key" 2 --set-picc-key 0011)
expect("bad new card master key" "--set-picc-key: expected 16 hex digits \\(a DES key\\) or 32 \\(two-key triple DES, or AES with --aes\\)\n")

# Command lines that ask for two things at once, each refused with its own reason.
foreach(case "aid is the card level|--aid 000000|--aid: 000000 is the card level itself"
             "aid not hex|--aid 12G|--aid: expected 1 to 6 hex digits, such as 5A4454"
             "list and info|--list --info|--list only lists the encoders: leave out --info"
             "des master key with --aes|--aes --set-picc-key 0011223344556677|--set-picc-key: the key is not an AES key: with --aes the card master key becomes AES"
             "three-key master key|--set-picc-key 00112233445566778899AABBCCDDEEFF0011223344556677|--set-picc-key: the key is a three-key triple-DES key \\(24 bytes\\); --set-picc-key sets the card master key to DES or AES only: 16 hex digits"
             "three-key master key with --aes|--aes --set-picc-key 00112233445566778899AABBCCDDEEFF0011223344556677|--set-picc-key: the key is a three-key triple-DES key \\(24 bytes\\); --set-picc-key sets the card master key to DES or AES only")
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 label)
    list(GET fields 1 arguments)
    list(GET fields 2 pattern)
    separate_arguments(arguments)
    run_demo("${label}" 2 ${arguments})
    expect("${label}" "${pattern}")
    expect_no_key("${label}" ${stray_key})
endforeach()

# Key files of hex digits are read as hex whatever their length; one that fits no key type is
# refused naming the file and the lengths taken, never showing its contents.
set(three_key 00112233445566778899AABBCCDDEEFF0123456789ABCDEF)
file(WRITE ${WORK_DIR}/three-key.txt "${three_key}\n")
run_demo("three-key application key" 2 --new-key-file ${WORK_DIR}/three-key.txt)
expect("three-key application key" "--new-key-file: .*three-key.txt is a three-key triple-DES key .*only a card master key with --aes")
expect_no_key("three-key application key" ${three_key})
# A file of 24 raw key bytes (here letters that are no hex digits) is named by its bytes, not by
# hex digits it does not hold.
file(WRITE ${WORK_DIR}/three-key.bin "ghijklmnopqrstuvwxyzGHIJ")
run_demo("three-key raw file" 2 --new-key-file ${WORK_DIR}/three-key.bin)
expect("three-key raw file" "--new-key-file: .*three-key.bin is a three-key triple-DES key \\(24 bytes\\), which only a card master key with --aes takes; give a key of 8 or 16 bytes")
# A key one digit short is a file of 15 digits and a line break: 16 bytes, but hex text.
file(WRITE ${WORK_DIR}/odd-key.txt "0123456789ABCDE\n")
run_demo("odd key file" 2 --new-key-file ${WORK_DIR}/odd-key.txt)
expect("odd key file" "--new-key-file: .*odd-key.txt holds 15 hex digits; a key is")
# A stray key one digit short is not shown either.
run_demo("stray word one digit short" 2 0123456789ABCDEF0123456789ABCDE)
expect_no_key("stray word one digit short" 0123456789ABCDEF0123456789ABCDE)
file(WRITE ${WORK_DIR}/short-key.txt "00 11 22 33 44 55 66 77 88 99\n")
run_demo("short key file" 2 --picc-key-file ${WORK_DIR}/short-key.txt)
expect("short key file" "--picc-key-file: .*short-key.txt holds 20 hex digits; a key is 16 hex digits \\(a DES key\\), 32 .* or 48")

# A key typed where its file was meant names no file that exists; the error does not show it.
run_demo("key for a key file" 2 --picc-key-file ${stray_key})
expect("key for a key file" "--picc-key-file: cannot read the file")
expect_no_key("key for a key file" ${stray_key})

# A directory opens like a file but cannot be read; it is a wrong command line, not a crash.
run_demo("data is a directory" 2 --data ${WORK_DIR})
expect("data is a directory" "--data: .* cannot be read")

# Keys given on the command line and in a file, a whole issuance: none of them shows.
set(picc_key 00000000000000000000000000000000)
set(new_key 13579BDF02468ACE0F1E2D3C4B5A6978)
file(WRITE ${WORK_DIR}/new-key.txt "${new_key}\n")
run_demo("given keys" 0 --picc-key ${picc_key} --new-key-file ${WORK_DIR}/new-key.txt)
expect("given keys" "card issued: application 5A4454")
expect_no_key("given keys" ${new_key})

# A wrong card master key: the step is named, the key is not.
set(wrong_key 0F0E0D0C0B0A09080706050403020100)
run_demo("wrong card key" 1 --picc-key ${wrong_key})
expect("wrong card key" "authenticate card master +FAILED .*card refused: authentication error \\(0xAE\\)")
expect("wrong card key" "step \"authenticate card master\" failed")
expect_no_key("wrong card key" ${wrong_key})

# The encoder is picked by description or by serial number; one not attached names the step.
set(ENV{ZTSIM_DEVICES} "ZT Card Encoder:ZT000001,Second Desk:ZT000002")
run_demo("device by description" 0 --device "Second Desk")
expect("device by description" "connect +ok +[0-9.]+ ms  Second Desk \\(SN:ZT000002\\)")
run_demo("device by serial" 0 --device ZT000002 --size 16)
expect("device by serial" "connect +ok +[0-9.]+ ms  Second Desk \\(SN:ZT000002\\)")
run_demo("device not attached" 1 --device ZT000009)
expect("device not attached" "connect +FAILED +[0-9.]+ ms  no listed encoder .* ZT000009")
expect("device not attached" "step \"connect\" failed")
unset(ENV{ZTSIM_DEVICES})

# Two encoders of one description: the description names neither, so the demo asks for a
# serial number instead of picking one.
set(ENV{ZTSIM_DEVICES} "ZT Card Encoder:ZT000001,ZT Card Encoder:ZT000002")
run_demo("description shared" 1 --device "ZT Card Encoder")
expect("description shared" "connect +FAILED .*2 listed encoders have description ZT Card Encoder: give the serial number")
unset(ENV{ZTSIM_DEVICES})

# No driver library on the loader's path: the first step fails and says what is missing, with
# --list too.
if(LOADER_PATH_VARIABLE STREQUAL "LD_LIBRARY_PATH")
    set(saved_path "$ENV{LD_LIBRARY_PATH}")
    set(ENV{LD_LIBRARY_PATH} ${WORK_DIR}/no-driver-here)
    run_demo("no driver" 1)
    expect("no driver" "list encoders +FAILED .*libftd2xx.so")
    run_demo("no driver, list" 1 --list)
    expect("no driver, list" "list encoders +FAILED .*libftd2xx.so")
    expect("no driver, list" "step \"list encoders\" failed")
    set(ENV{LD_LIBRARY_PATH} "${saved_path}")
endif()

# The largest payload a fresh card takes is the one --help names, and one byte more is refused
# before the card is changed.
run_demo("help names the largest size" 0 --help)
expect("help names the largest size" "7936 bytes free,.*--size 7872 at most")
run_demo("largest size" 0 --size 7872)
expect("largest size" "check card memory +ok .* 7936 of 7936 bytes free needed")
run_demo("one byte more" 1 --size 7873)
expect("one byte more" "check card memory +FAILED .*the largest that fits is 7872 bytes")
if(output MATCHES "format card")
    message(FATAL_ERROR "one byte more: the card was formatted before the size was refused")
endif()

# An encoder that stops answering part-way is named as the cause.
set(ENV{ZTSIM_RESET_ENCODER_AFTER} 40)
run_demo("encoder stops answering" 1)
expect("encoder stops answering" "FAILED .*no complete answer within the wait \\(the encoder stopped answering")
unset(ENV{ZTSIM_RESET_ENCODER_AFTER})

# On a card kept in a file: an application key of 16 hex digits is a DES key, which a check
# opens as its two-key form; the card master key set by --set-picc-key (after a confirmation
# line) is then the only one that opens the card.
set(ENV{ZTSIM_CARD_FILE} ${WORK_DIR}/kept-card.txt)
file(WRITE ${WORK_DIR}/des-key.txt "01:23:45:67:89:AB:CD:EF\n")
file(WRITE ${WORK_DIR}/master-key.txt "F0E1D2C3B4A59687\n")
run_demo("des key from a file" 0 --size 64 --new-key-file ${WORK_DIR}/des-key.txt
         --set-picc-key-file ${WORK_DIR}/master-key.txt)
expect("des key from a file" "change card master key +ok")
expect("des key from a file" "card master key CHANGED \\(DES\\): this card now opens only with")
expect_no_key("des key from a file" 0123456789ABCDEF)
expect_no_key("des key from a file" F0E1D2C3B4A59687)
run_demo("des key doubled" 0 --check --size 64 --new-key 0123456789ABCDEF0123456789ABCDEF)
expect("des key doubled" "card checked: application 5A4454 holds the payload")
run_demo("old card master key" 1 --info --picc-key 00000000000000000000000000000000)
expect("old card master key" "authenticate card master +FAILED")
run_demo("new card master key" 0 --info --picc-key-file ${WORK_DIR}/master-key.txt)
expect("new card master key" "authenticate card master +ok")
unset(ENV{ZTSIM_CARD_FILE})

# No card in the field.
set(ENV{ZTSIM_EMPTY_FIELD} 1)
run_demo("empty field" 1)
expect("empty field" "activate card +FAILED .*encoder refused: no card in the field \\(0x01\\)")
expect("empty field" "step \"activate card\" failed")
unset(ENV{ZTSIM_EMPTY_FIELD})

# The wire trace of a whole issuance: frames and calls, and still no key.
run_demo("trace" 0 --trace --new-key-file ${WORK_DIR}/new-key.txt)
expect("trace" "ztdesfire +[0-9.]+ send 52 01 FC")
expect("trace" "ztdesfire +[0-9.]+ call ChangeKey -> 1 ZT_OK")
expect_no_key("trace" ${new_key})

# A trace file that cannot be opened is named once and the run goes on without a trace; a
# symbolic link planted at the path is not followed.
set(ENV{ZTDESFIRE_TRACE} ${WORK_DIR}/no-such-directory/trace.txt)
run_demo("trace file not opened" 0 --list)
expect("trace file not opened" "ZTDESFIRE_TRACE: cannot open the trace file [^\n]*no-such-directory/trace.txt: [A-Za-z][^\n]*; no trace")
if(LOADER_PATH_VARIABLE STREQUAL "LD_LIBRARY_PATH")
    file(WRITE ${WORK_DIR}/link-target.txt "")
    file(CREATE_LINK ${WORK_DIR}/link-target.txt ${WORK_DIR}/trace-link.txt SYMBOLIC)
    set(ENV{ZTDESFIRE_TRACE} ${WORK_DIR}/trace-link.txt)
    run_demo("trace through a link" 0 --list)
    expect("trace through a link" "cannot open the trace file")
    file(READ ${WORK_DIR}/link-target.txt through_link)
    if(NOT through_link STREQUAL "")
        message(FATAL_ERROR "trace through a link: the link's target was written")
    endif()
endif()
unset(ENV{ZTDESFIRE_TRACE})

# "1" and "stderr" trace to stderr, "stdout" to stdout; none of them is taken for a file name.
foreach(case "1|errors" "stderr|errors" "stdout|out")
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 setting)
    list(GET fields 1 stream)
    set(ENV{ZTDESFIRE_TRACE} ${setting})
    execute_process(COMMAND ${DEMO} --list WORKING_DIRECTORY ${WORK_DIR}
                    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE errors)
    if(NOT result STREQUAL "0" OR NOT "${${stream}}" MATCHES "ztdesfire +[0-9.]+ call ListDevices")
        message(FATAL_ERROR "trace to ${setting}: status ${result}, no trace on std${stream}:\n${out}${errors}")
    endif()
    if(EXISTS ${WORK_DIR}/${setting})
        message(FATAL_ERROR "trace to ${setting}: a file of that name was created")
    endif()
endforeach()
unset(ENV{ZTDESFIRE_TRACE})

# A payload from a file, longer than one piece, so that its progress shows.
string(REPEAT "payload from a file " 120 payload)
file(WRITE ${WORK_DIR}/payload.bin "${payload}")
run_demo("data file" 0 --data ${WORK_DIR}/payload.bin)
expect("data file" "written 2400/2400 bytes \\(100%\\)")
expect("data file" "2400 bytes match")

file(REMOVE_RECURSE ${WORK_DIR})
