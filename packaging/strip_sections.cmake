# Run by cpack on the staged files before they are packed: the program loses
# the sections that Debian's own packages do not ship (.comment, .note).
find_program(VANTROPE_STRIP strip REQUIRED)
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/vantrope")
foreach(program IN LISTS programs)
  execute_process(COMMAND ${VANTROPE_STRIP} --remove-section=.comment --remove-section=.note --strip-unneeded
                          ${program}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
