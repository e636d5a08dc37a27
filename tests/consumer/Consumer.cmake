# Tests of what a user gets: hosts built against the installed package, the demo's card kept
# between two runs, and the demo's failures and quiet keys. Included from tests/CMakeLists.txt.
if(UNIX)
    set(ZT_CONSUMER_FLAGS "")
    if(ZTDESFIRE_SANITIZE)
        # An instrumented library needs an instrumented host to load it.
        set(ZT_CONSUMER_FLAGS "-fsanitize=address,undefined")
    endif()
    # An interpreter not built with the sanitizers cannot load an instrumented library.
    if(ZTDESFIRE_SANITIZE OR ZTDESFIRE_TSAN)
        set(ZT_CONSUMER_PYTHON 0)
    else()
        set(ZT_CONSUMER_PYTHON 1)
    endif()
    add_test(NAME consumer_installed_package
             COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run.sh ${PROJECT_BINARY_DIR})
    set_tests_properties(consumer_installed_package PROPERTIES
        ENVIRONMENT "CMAKE=${CMAKE_COMMAND};ZT_CONSUMER_CXX=${CMAKE_CXX_COMPILER};ZT_CONSUMER_CC=${CMAKE_C_COMPILER};ZT_CONSUMER_CXX_FLAGS=${ZT_CONSUMER_FLAGS};ZT_CONSUMER_PYTHON=${ZT_CONSUMER_PYTHON}"
        LABELS consumer
        TIMEOUT 600)
endif()

if(TARGET ztdesfire-demo)
    set(ZT_DEMO_FILE $<TARGET_FILE:ztdesfire-demo>)
    if(WIN32 AND TARGET ftd2xx_sim)
        # On Windows the library looks for the driver in the program's directory, the system
        # directory and the directories the host added, never on PATH: the demo runs from a
        # directory of its own with the simulated driver beside it, as a user runs it.
        set(ZT_DEMO_DIR ${CMAKE_CURRENT_BINARY_DIR}/demo-with-simulator)
        add_custom_target(ztdesfire_demo_with_simulator ALL
            COMMAND ${CMAKE_COMMAND} -E make_directory ${ZT_DEMO_DIR}
            COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:ztdesfire-demo>
                    $<TARGET_FILE:ftd2xx_sim> ${ZT_GCRYPT_DLL} ${ZT_GPG_ERROR_DLL} ${ZT_DEMO_DIR}
            DEPENDS ztdesfire-demo ftd2xx_sim
            VERBATIM)
        set(ZT_DEMO_FILE ${ZT_DEMO_DIR}/$<TARGET_FILE_NAME:ztdesfire-demo>)
    endif()
    # The tests start the demo as a program; a cross build starts it through a wrapper that
    # runs it under the build's emulator (Wine).
    if(CMAKE_CROSSCOMPILING_EMULATOR)
        set(ZT_DEMO_COMMAND ${CMAKE_CURRENT_BINARY_DIR}/ztdesfire-demo-under-emulator)
        list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" ZT_EMULATOR_QUOTED)
        file(GENERATE OUTPUT ${ZT_DEMO_COMMAND}
             CONTENT "#!/bin/sh\n# Written by tests/consumer/Consumer.cmake\nexec \"${ZT_EMULATOR_QUOTED}\" \"${ZT_DEMO_FILE}\" \"$@\"\n"
             FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)
    else()
        set(ZT_DEMO_COMMAND ${ZT_DEMO_FILE})
    endif()
    add_test(NAME demo_card_kept_between_runs
             COMMAND ${CMAKE_COMMAND}
                     -DDEMO=${ZT_DEMO_COMMAND}
                     -DCARD_FILE=${CMAKE_CURRENT_BINARY_DIR}/demo-card-kept.txt
                     -P ${CMAKE_CURRENT_LIST_DIR}/DemoTwice.cmake)
    set_tests_properties(demo_card_kept_between_runs PROPERTIES
        ENVIRONMENT "${ZT_TEST_ENV}"
        LABELS consumer
        TIMEOUT 300)
    add_test(NAME demo_diversified_keys
             COMMAND ${CMAKE_COMMAND}
                     -DDEMO=${ZT_DEMO_COMMAND}
                     -DCARD_FILE=${CMAKE_CURRENT_BINARY_DIR}/demo-diversified.txt
                     -P ${CMAKE_CURRENT_LIST_DIR}/DemoDiversify.cmake)
    set_tests_properties(demo_diversified_keys PROPERTIES
        ENVIRONMENT "${ZT_TEST_ENV}"
        LABELS consumer
        TIMEOUT 300)
    add_test(NAME demo_card_master_key_to_aes
             COMMAND ${CMAKE_COMMAND}
                     -DDEMO=${ZT_DEMO_COMMAND}
                     -DCARD_FILE=${CMAKE_CURRENT_BINARY_DIR}/demo-master-key-to-aes/card.txt
                     -P ${CMAKE_CURRENT_LIST_DIR}/DemoMasterKeyToAes.cmake)
    set_tests_properties(demo_card_master_key_to_aes PROPERTIES
        ENVIRONMENT "${ZT_TEST_ENV}"
        LABELS consumer
        TIMEOUT 300)
    add_test(NAME demo_ev2_sessions
             COMMAND ${CMAKE_COMMAND}
                     -DDEMO=${ZT_DEMO_COMMAND}
                     -DCARD_FILE=${CMAKE_CURRENT_BINARY_DIR}/demo-ev2.txt
                     -P ${CMAKE_CURRENT_LIST_DIR}/DemoEv2.cmake)
    set_tests_properties(demo_ev2_sessions PROPERTIES
        ENVIRONMENT "${ZT_TEST_ENV}"
        LABELS consumer
        TIMEOUT 300)
    add_test(NAME demo_card_removed_during_write
             COMMAND ${CMAKE_COMMAND}
                     -DDEMO=${ZT_DEMO_COMMAND}
                     -P ${CMAKE_CURRENT_LIST_DIR}/DemoCardRemoved.cmake)
    set_tests_properties(demo_card_removed_during_write PROPERTIES
        ENVIRONMENT "${ZT_TEST_ENV}"
        LABELS consumer
        TIMEOUT 300)
    add_test(NAME demo_failures_and_keys
             COMMAND ${CMAKE_COMMAND}
                     -DDEMO=${ZT_DEMO_COMMAND}
                     -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/demo-failures
                     -DLOADER_PATH_VARIABLE=$<IF:$<BOOL:${WIN32}>,PATH,LD_LIBRARY_PATH>
                     -P ${CMAKE_CURRENT_LIST_DIR}/DemoFailures.cmake)
    set_tests_properties(demo_failures_and_keys PROPERTIES
        ENVIRONMENT "${ZT_TEST_ENV}"
        LABELS consumer
        TIMEOUT 300)
endif()

# The small examples beside the demo, each run whole against the simulated encoder (two for the
# station); each checks its own results and ends with status 0 only when they hold.
foreach(example "aes-application|" "value-transaction|" "record-file|"
                "two-encoder-station|ZTSIM_DEVICES=Desk 1:ZT000001,Desk 2:ZT000002")
    string(REPLACE "|" ";" fields "${example}")
    list(GET fields 0 target)
    list(GET fields 1 extra_env)
    if(TARGET ${target})
        add_test(NAME example_${target} COMMAND ${target})
        set_tests_properties(example_${target} PROPERTIES
            ENVIRONMENT "${ZT_TEST_ENV};${extra_env}"
            LABELS consumer TIMEOUT 120)
    endif()
endforeach()
