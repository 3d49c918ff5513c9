# Run by `cmake --install` and cpack once the final place of the program is
# known: CMAKE_INSTALL_PREFIX is then the installed prefix (cpack's /usr,
# with the files staged below DESTDIR). Writes the systemd user unit, the
# desktop entry for zendrik:// links and the launcher that opens the
# console, all naming the installed connector, and installs them. The install(CODE) before it sets korvane_* below.
if(IS_ABSOLUTE "${korvane_bindir}")
  set(KORVANE_PROGRAM "${korvane_bindir}/korvane")
else()
  set(KORVANE_PROGRAM "${CMAKE_INSTALL_PREFIX}/${korvane_bindir}/korvane")
endif()
if(IS_ABSOLUTE "${korvane_docdir}")
  set(KORVANE_DOC_DIR "${korvane_docdir}")
else()
  set(KORVANE_DOC_DIR "${CMAKE_INSTALL_PREFIX}/${korvane_docdir}")
endif()

set(out "${korvane_generated_dir}")
file(REMOVE_RECURSE "${out}")
file(MAKE_DIRECTORY "${out}")

# The entry comes from the connector's own code, so it is the text the
# installed program would register for itself.
execute_process(
  COMMAND "${korvane_desktop_entry_tool}" "${KORVANE_PROGRAM}" "${out}"
  OUTPUT_VARIABLE entry OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR
    "${korvane_desktop_entry_tool} could not write the desktop entry: ${status}")
endif()
configure_file("${korvane_unit_template}" "${out}/korvane.service" @ONLY)
# The launcher in the applications menu: opens the running connector's
# console in the browser, with its key (korvane -open).
file(WRITE "${out}/korvane.desktop" "[Desktop Entry]
Type=Application
Name=Korvane
Comment=Open the Korvane connector's console in your browser
Exec=${KORVANE_PROGRAM} -open
Terminal=false
Categories=Office;Finance;
")

file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${korvane_datadir}/applications"
     TYPE FILE FILES "${entry}" "${out}/korvane.desktop")
# systemd looks for user units in <prefix>/lib/systemd/user for /usr and
# /usr/local alike, whatever the libraries' folder is.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user"
     TYPE FILE FILES "${out}/korvane.service")
