# Run at install time (install(CODE)): writes the menu entry with the installed program's and icon's
# absolute paths, so the entry starts the program wherever the folder was installed, without its
# bin on PATH. The Exec path is quoted and escaped as the desktop entry format asks (a path may
# hold blanks); "%" is doubled since the field codes use it.
# `written` is a scratch file of the build tree; the entry goes to <prefix>/share/applications
# (under DESTDIR when it is set).
function(corvina_install_desktop_entry template written prefix)
  set(program "${prefix}/bin/corvina")
  set(quoted "${program}")
  foreach(c "\\" "\"" "`" "$")
    string(REPLACE "${c}" "\\${c}" quoted "${quoted}")
  endforeach()
  string(REPLACE "%" "%%" quoted "${quoted}")
  # The whole value is then a string value, whose own escape doubles a backslash.
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  set(CORVINA_DESKTOP_EXEC "\"${quoted}\"")
  set(icon "${prefix}/share/icons/hicolor/scalable/apps/corvina.svg")
  string(REPLACE "\\" "\\\\" CORVINA_DESKTOP_ICON "${icon}")
  configure_file("${template}" "${written}" @ONLY)
  file(INSTALL "${written}" DESTINATION "${prefix}/share/applications")
endfunction()
