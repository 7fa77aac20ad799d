# No Pro Tools session template ships: real ones can only be made with the
# receiving application, and the test builder's synthetic ones would give
# sessions that do not open there. Each folder in DIRS (the source
# resources/ProTools and the copies beside the executables) must hold no file.
#
# Run as: cmake "-DDIRS=<folder>;<folder>" -P NoShippedTemplates.cmake
if(NOT DIRS)
  message(FATAL_ERROR "DIRS is not set")
endif()

set(faults "")
foreach(dir ${DIRS})
  if(IS_DIRECTORY "${dir}")
    file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${dir}" "${dir}/*")
    foreach(f ${found})
      string(APPEND faults "\n  ${dir} holds ${f}")
    endforeach()
  endif()
endforeach()
if(faults)
  message(FATAL_ERROR "Pro Tools templates must not ship (the session writer's table has no row for them):${faults}")
endif()
message(STATUS "no Pro Tools template ships")
