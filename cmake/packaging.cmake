# The man page, the install rules and the packages.
#
# Installed on Linux (cmake --install build [--prefix P], and the Debian
# package under /usr):
#   bin/dorvanel
#   share/man/man1/dorvanel.1        (gzipped in the Debian package)
#   share/doc/dorvanel/README.md
#   share/doc/dorvanel/doc/*.md      (the README's links lead there)
#   share/bash-completion/completions/dorvanel
# Installed on Windows, flat, as the zip holds them:
#   dorvanel.exe  README.txt  dorvanel.txt  doc/*.md
#   (the texts with CRLF line ends)

include(GNUInstallDirs)

# The man page is written in scdoc's markup; the version comes from
# project(), like the program's own.
find_program(DORVANEL_SCDOC scdoc REQUIRED)
set(man_scd "${CMAKE_CURRENT_BINARY_DIR}/doc/dorvanel.1.scd")
set(man_page "${CMAKE_CURRENT_BINARY_DIR}/doc/dorvanel.1")
set(doc_file_script "${CMAKE_CURRENT_SOURCE_DIR}/cmake/doc_file.cmake")
configure_file(doc/dorvanel.1.scd.in "${man_scd}" @ONLY)
add_custom_command(OUTPUT "${man_page}"
  COMMAND "${CMAKE_COMMAND}" -DMODE=roff "-DTOOL=${DORVANEL_SCDOC}" "-DINPUT=${man_scd}" "-DOUTPUT=${man_page}"
          -P "${doc_file_script}"
  DEPENDS "${man_scd}" "${doc_file_script}"
  COMMENT "Making the man page dorvanel.1"
  VERBATIM)
set(doc_files "${man_page}")

# The pages of doc/, which the README links to as doc/<page>.md: installed
# in a doc/ folder beside it, so that the links hold where it is installed.
file(GLOB doc_pages CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/doc/*.md")

if(WIN32)
  # Windows has no man: the page goes along as plain text, and the README
  # as README.txt, both with the line ends Notepad has always wanted.
  find_program(DORVANEL_GROFF groff REQUIRED)
  set(man_text "${CMAKE_CURRENT_BINARY_DIR}/doc/dorvanel.txt")
  set(readme_text "${CMAKE_CURRENT_BINARY_DIR}/doc/README.txt")
  add_custom_command(OUTPUT "${man_text}"
    COMMAND "${CMAKE_COMMAND}" -DMODE=text "-DTOOL=${DORVANEL_GROFF}" "-DINPUT=${man_page}" "-DOUTPUT=${man_text}"
            -P "${doc_file_script}"
    DEPENDS "${man_page}" "${doc_file_script}"
    COMMENT "Making the plain-text man page dorvanel.txt"
    VERBATIM)
  add_custom_command(OUTPUT "${readme_text}"
    COMMAND "${CMAKE_COMMAND}" -DMODE=crlf "-DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/README.md" "-DOUTPUT=${readme_text}"
            -P "${doc_file_script}"
    DEPENDS README.md "${doc_file_script}"
    COMMENT "Making README.txt"
    VERBATIM)
  list(APPEND doc_files "${man_text}" "${readme_text}")
  set(doc_pages_text)
  foreach(page IN LISTS doc_pages)
    get_filename_component(name "${page}" NAME)
    set(page_text "${CMAKE_CURRENT_BINARY_DIR}/doc/crlf/${name}")
    add_custom_command(OUTPUT "${page_text}"
      COMMAND "${CMAKE_COMMAND}" -DMODE=crlf "-DINPUT=${page}" "-DOUTPUT=${page_text}" -P "${doc_file_script}"
      DEPENDS "${page}" "${doc_file_script}"
      COMMENT "Making doc/${name} with CRLF line ends"
      VERBATIM)
    list(APPEND doc_pages_text "${page_text}")
  endforeach()
  list(APPEND doc_files ${doc_pages_text})
  install(TARGETS dorvanel RUNTIME DESTINATION .)
  install(FILES "${readme_text}" "${man_text}" DESTINATION .)
  install(FILES ${doc_pages_text} DESTINATION doc)
else()
  install(TARGETS dorvanel RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(FILES "${man_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  install(FILES README.md DESTINATION "${CMAKE_INSTALL_DOCDIR}")
  install(FILES ${doc_pages} DESTINATION "${CMAKE_INSTALL_DOCDIR}/doc")
  # bash-completion loads a command's completion from here when the
  # command is first completed.
  install(FILES completion/dorvanel.bash DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
          RENAME dorvanel)
endif()
add_custom_target(dorvanel_docs ALL DEPENDS ${doc_files})

# Packages: `cpack -G DEB` in a Linux build tree gives
# dorvanel_<version>_<arch>.deb; the Windows build tree gives
# dorvanel-<version>-win64.zip.
set(DORVANEL_PACKAGE_CONTACT "Dorvanel maintainers <maintainers@dorvanel.invalid>" CACHE STRING
    "Maintainer of the Debian package, as \"Name <address>\"")
set(CPACK_PACKAGE_NAME dorvanel)
set(CPACK_PACKAGE_VENDOR "Dorvanel")
set(CPACK_PACKAGE_CONTACT "${DORVANEL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "split Quake and Quake 2 demos into one demo per level")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Dorvanel reads recorded game demos, Quake .dem and Quake 2 .dm2 files,"
  "and writes one demo file for each level (map) a recording visits, named"
  "after the level's map. A Quake level is copied byte for byte behind a -1"
  "header line of its own; Quake 2 demos are rewritten on the way (stalls and"
  "pauses cut, some server commands removed or blanked) and can get a level"
  "timer and slow motion.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debian keeps man pages gzipped; `cmake --install` keeps the page as it is.
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_SOURCE_DIR}/cmake/package_man_page.cmake")
include(CPack)
