# orv_add_test(<name> SOURCES <files...> [LIBS <targets...>] [FIXTURES <names...>]
#              [LABELS <labels...>] [TIMEOUT <seconds>] [ENVIRONMENT <VAR=value...>] [AS_TEST_USER]
#              [RUN_WITH <script>] [WIDGETS])
# One GoogleTest program per call, run with a Qt core application (see tests/support).
# FIXTURES names peers started by tests/peers; their addresses are read from ORV_PEERS_DIR.
# AS_TEST_USER runs the program as the unprivileged test user, for ownership checks.
# RUN_WITH names a script that prepares the program's surroundings and runs it (its last argument).
# WIDGETS gives the program a widgets application (offscreen unless the test's environment says
# otherwise).
set(ORV_PEERS_DIR "${CMAKE_BINARY_DIR}/peers")

# Sanitized builds: LeakSanitizer passes over the leaks that third-party libraries make
# themselves (cmake/asan/leak-suppressions.txt); programs the tests start inherit the setting.
if(ORV_SANITIZE)
    set(ORV_SANITIZER_ENVIRONMENT
        "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/asan/leak-suppressions.txt:print_suppressions=0")
    # ORV_SANITIZER_PRELOAD names the address sanitizer's runtime, which must come first in a
    # sanitized program: a library a test preloads into one goes after it.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE ORV_SANITIZER_PRELOAD OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
    set(ORV_SANITIZER_ENVIRONMENT "")
    set(ORV_SANITIZER_PRELOAD "")
endif()

function(orv_add_test name)
    cmake_parse_arguments(T "AS_TEST_USER;WIDGETS" "TIMEOUT;RUN_WITH" "SOURCES;LIBS;FIXTURES;LABELS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE orv_test_main ${T_LIBS})
    if(T_WIDGETS)
        target_link_libraries(${name} PRIVATE orv_widgets_application)
    endif()
    if(T_AS_TEST_USER)
        add_test(NAME ${name}
                 COMMAND ${CMAKE_SOURCE_DIR}/tests/peers/run-as-test-user.sh $<TARGET_FILE:${name}>)
    elseif(T_RUN_WITH)
        add_test(NAME ${name} COMMAND ${T_RUN_WITH} $<TARGET_FILE:${name}>)
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "ORV_PEERS_DIR=${ORV_PEERS_DIR};ORV_SOURCE_DIR=${CMAKE_SOURCE_DIR};QT_QPA_PLATFORM=offscreen;${ORV_SANITIZER_ENVIRONMENT};${T_ENVIRONMENT}")
    if(T_FIXTURES)
        set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
    endif()
    if(T_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
endfunction()

# orv_add_peer(<fixture> <script> [args...]): a peer started before and stopped after
# every test that names <fixture>; the script gets "start <state dir>" or "stop <state dir>".
function(orv_add_peer fixture script)
    set(state "${ORV_PEERS_DIR}/${fixture}")
    add_test(NAME peer-${fixture}-start COMMAND ${script} start ${state} ${ARGN})
    add_test(NAME peer-${fixture}-stop COMMAND ${script} stop ${state} ${ARGN})
    set_tests_properties(peer-${fixture}-start PROPERTIES FIXTURES_SETUP ${fixture} TIMEOUT 60
        ENVIRONMENT "ORV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    set_tests_properties(peer-${fixture}-stop PROPERTIES FIXTURES_CLEANUP ${fixture} TIMEOUT 60)
endfunction()
