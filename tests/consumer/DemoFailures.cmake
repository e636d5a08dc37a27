# Runs the demo where it must fail or must keep quiet: a failed step is named and ends the run
# with status 1, a wrong command line with status 2, and no key given to it is ever printed.
#   cmake -DDEMO=path/to/ztdesfire-demo -DWORK_DIR=path [-DLOADER_PATH_VARIABLE=LD_LIBRARY_PATH]
#         -P DemoFailures.cmake
# LOADER_PATH_VARIABLE names the variable that puts the driver on the search path; with
# LD_LIBRARY_PATH a run without the driver is tried as well.
include(${CMAKE_CURRENT_LIST_DIR}/DemoRun.cmake)
require_definitions(DEMO WORK_DIR)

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

unset(ENV{ZTSIM_CARD_FILE})
unset(ENV{ZTSIM_DEVICES})
unset(ENV{ZTSIM_EMPTY_FIELD})
file(MAKE_DIRECTORY ${WORK_DIR})

# Every option the demo takes is documented.
run_demo("help" 0 --help)
foreach(option --list --device --picc-key --picc-key-file --aid --keys --file-no --data --size
               --new-key --new-key-file --no-format --wallet --aes --check --info --trace
               --help)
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

run_demo("bad key" 2 --new-key 0011)
expect("bad key" "--new-key: expected 32 hex digits")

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

# No driver library on the loader's path: the first step fails and says what is missing.
if(LOADER_PATH_VARIABLE STREQUAL "LD_LIBRARY_PATH")
    set(saved_path "$ENV{LD_LIBRARY_PATH}")
    set(ENV{LD_LIBRARY_PATH} ${WORK_DIR}/no-driver-here)
    run_demo("no driver" 1)
    expect("no driver" "list encoders +FAILED .*libftd2xx.so")
    set(ENV{LD_LIBRARY_PATH} "${saved_path}")
endif()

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
expect("trace file not opened" "ZTDESFIRE_TRACE: cannot open the trace file; no trace")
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

# A payload from a file, longer than one piece, so that its progress shows.
string(REPEAT "payload from a file " 120 payload)
file(WRITE ${WORK_DIR}/payload.bin "${payload}")
run_demo("data file" 0 --data ${WORK_DIR}/payload.bin)
expect("data file" "written 2400/2400 bytes \\(100%\\)")
expect("data file" "2400 bytes match")

file(REMOVE_RECURSE ${WORK_DIR})
