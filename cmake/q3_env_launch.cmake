# What goes before a compiler or linker command to set variables in its
# environment (a launcher of CMAKE_<LANG>_COMPILER_LAUNCHER or _LINKER_LAUNCHER
# followed by NAME=value words):
#   Q3_ENV_LAUNCH     nothing under Ninja, which runs every command through
#                     /bin/sh -c, where NAME=value words before the program
#                     are assignments to its environment; env(1) elsewhere
#                     (a generator that may start the program itself). Each
#                     program start saved costs tens of milliseconds of CPU
#                     time on a small virtual machine, for every compile and
#                     link.
#   Q3_ENV_LAUNCH_OK  whether it can be had (env(1) found, or Ninja).
# The launchers stay out of compile_commands.json either way.
find_program(Q3_ENV_PROGRAM env)
mark_as_advanced(Q3_ENV_PROGRAM)
if(CMAKE_GENERATOR MATCHES "Ninja" AND CMAKE_HOST_UNIX)
  set(Q3_ENV_LAUNCH "")
  set(Q3_ENV_LAUNCH_OK TRUE)
else()
  set(Q3_ENV_LAUNCH ${Q3_ENV_PROGRAM})
  if(Q3_ENV_PROGRAM)
    set(Q3_ENV_LAUNCH_OK TRUE)
  else()
    set(Q3_ENV_LAUNCH_OK FALSE)
  endif()
endif()
