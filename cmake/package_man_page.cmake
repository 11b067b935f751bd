# Run by CPack on the staged files before it makes a package: a Debian
# package carries its man pages gzipped (gzip -9n, as dh_compress does, so
# the package does not change with the time it was made).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man1/*.1")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip cannot compress ${page}")
  endif()
endforeach()
