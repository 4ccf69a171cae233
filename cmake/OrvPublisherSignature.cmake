# Release builds carry the publisher signature that installations pin: configure with
# ORV_PUBLISHER_KEY naming the Ed25519 private key (PEM), and every program made with
# orv_sign_program(<target>) is stripped and then signed as the last step of its build.
set(ORV_PUBLISHER_KEY "" CACHE FILEPATH "Ed25519 private key (PEM) that signs release programs")

function(orv_sign_program target)
    if(NOT ORV_PUBLISHER_KEY)
        return()
    endif()
    add_dependencies(${target} orv-publisher-sign)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_STRIP} $<TARGET_FILE:${target}>
        COMMAND $<TARGET_FILE:orv-publisher-sign> sign ${ORV_PUBLISHER_KEY} $<TARGET_FILE:${target}>
        VERBATIM)
endfunction()
