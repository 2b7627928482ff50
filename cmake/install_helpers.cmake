# diduvuvir_install_helper(TARGET): installs one of the set-user-id companions
# (ZLVrootGate, setScheduler) into the bin directory.
#
# In the FHS layout they are set-user-id root, mode 4750, and runnable by the server's
# group only: the server's checks refuse them otherwise. A package build installs into
# a staging directory where that group need not exist: the files keep root's group there
# and the package's maintainer scripts hand them to the group. Installed straight into
# the system by root, with the group present, the group is set here. Any other layout
# (a private root such as the demo's) installs them as plain programs; whoever sets the
# root up makes them set-user-id when it wants them to act as root.
function(diduvuvir_install_helper target)
  if(DIDUVUVIR_FHS_LAYOUT)
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
      PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE SETUID)
    install(CODE "
      set(helper \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${target}\")
      if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
        execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
        execute_process(COMMAND getent group ${DIDUVUVIR_RUN_USER} RESULT_VARIABLE no_group
                        OUTPUT_QUIET)
        if(uid STREQUAL \"0\" AND no_group EQUAL 0)
          execute_process(COMMAND chown root:${DIDUVUVIR_RUN_USER} \"\${helper}\")
          # chown clears the set-user-id bit.
          execute_process(COMMAND chmod 4750 \"\${helper}\")
        else()
          message(STATUS \"${target}: group ${DIDUVUVIR_RUN_USER} not set (not root, or no such group)\")
        endif()
      endif()
    ")
  else()
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()
