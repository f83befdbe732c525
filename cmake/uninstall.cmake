# uninstall.cmake -- removes the files that the last `cmake --install` from this build
# listed in its install_manifest.txt, and nothing else: no directory, not even an empty
# one (it may have been there before, or hold another program's files).
#
#   cmake -DMANIFEST=<build>/install_manifest.txt -P uninstall.cmake
#
# The manifest stays, so that an uninstall that could not remove everything (not run as
# the user who installed) can be run again.

if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR
    "Nothing to uninstall: there is no ${MANIFEST}.\n"
    "`cmake --install` writes that list of the files it installed, so nothing has been "
    "installed from this build directory yet (or the list was deleted).")
endif()

file(STRINGS "${MANIFEST}" installed)
set(kept "")
foreach(file IN LISTS installed)
  if(IS_SYMLINK "${file}" OR (EXISTS "${file}" AND NOT IS_DIRECTORY "${file}"))
    message(STATUS "Removing: ${file}")
    # file(REMOVE) does not report a failure: the file still being there does.
    file(REMOVE "${file}")
    if(IS_SYMLINK "${file}" OR EXISTS "${file}")
      list(APPEND kept "${file}")
    endif()
  elseif(IS_DIRECTORY "${file}")
    message(STATUS "Left alone (now a directory): ${file}")
  else()
    message(STATUS "Already gone: ${file}")
  endif()
endforeach()

if(kept)
  list(JOIN kept "\n  " kept)
  message(FATAL_ERROR
    "Could not remove:\n  ${kept}\n"
    "Run the uninstall as the user who installed them (for /usr/local, as root).")
endif()
