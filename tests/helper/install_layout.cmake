# Installs the build into a throw-away folder and checks the layout the drive helper relies on:
# the desktop program in bin, the helper and our diskpart side by side in the folder the program
# looks in (HELPER, the path compiled into it), and a polkit action whose path is that helper's
# (otherwise pkexec shows its generic prompt); what the two root-run programs hold; and what
# desktops need to know the program: its desktop entry and icon.
#   cmake -DBUILD=<build dir> -DPREFIX=<install prefix> -DHELPER=<helper path> -DSTAGE=<empty folder>
#         -DDESKTOP=ON|OFF -P install_layout.cmake
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install ${BUILD}
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
get_filename_component(helper_folder ${HELPER} DIRECTORY)
foreach(program threadnest-drive-helper threadnest-diskpart)
  if(NOT EXISTS ${STAGE}${helper_folder}/${program})
    message(FATAL_ERROR "${program} is not in ${helper_folder}")
  endif()
  if(EXISTS ${STAGE}${PREFIX}/bin/${program})
    message(FATAL_ERROR "${program} is in ${PREFIX}/bin too")
  endif()
endforeach()
if(DESKTOP AND NOT EXISTS ${STAGE}${PREFIX}/bin/threadnest_desktop)
  message(FATAL_ERROR "threadnest_desktop is not in ${PREFIX}/bin")
endif()
# The two programs pkexec runs as root carry only what a real format needs: no image-file or
# mtools steps (those live in the test tree) and no mount of their own (the desktop program has
# the new volume mounted for the user through udisks2).
foreach(program threadnest-drive-helper threadnest-diskpart)
  file(STRINGS ${STAGE}${helper_folder}/${program} found
    REGEX "(--no-tell-kernel|--no-reread|--offset|/usr/bin/mmd|/usr/bin/mdir|/usr/bin/mount)")
  if(found)
    message(FATAL_ERROR "${program} carries test or mount steps: ${found}")
  endif()
endforeach()
set(policy ${STAGE}${PREFIX}/share/polkit-1/actions/com.threadnest.desktop.drive-helper.policy)
file(READ ${policy} text)
string(FIND "${text}" "<annotate key=\"org.freedesktop.policykit.exec.path\">${HELPER}</annotate>" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the polkit action does not name ${HELPER}")
endif()
# The desktop entry (named by the application identifier, its icon by the same name) and the icon
# in the sizes the entry's theme lookup finds.
if(DESKTOP)
  set(entry ${STAGE}${PREFIX}/share/applications/com.threadnest.desktop.desktop)
  if(NOT EXISTS ${entry})
    message(FATAL_ERROR "no desktop entry in ${PREFIX}/share/applications")
  endif()
  file(STRINGS ${entry} lines)
  foreach(wanted "[Desktop Entry]" "Type=Application" "Name=Threadnest" "Exec=threadnest_desktop"
                 "Icon=com.threadnest.desktop" "StartupWMClass=com.threadnest.desktop")
    list(FIND lines "${wanted}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the desktop entry has no line \"${wanted}\"")
    endif()
  endforeach()
  foreach(icon scalable/apps/com.threadnest.desktop.svg 128x128/apps/com.threadnest.desktop.png)
    if(NOT EXISTS ${STAGE}${PREFIX}/share/icons/hicolor/${icon})
      message(FATAL_ERROR "no icon ${PREFIX}/share/icons/hicolor/${icon}")
    endif()
  endforeach()
  file(READ ${STAGE}${PREFIX}/share/icons/hicolor/128x128/apps/com.threadnest.desktop.png png LIMIT 8 HEX)
  if(NOT png STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "the 128x128 icon is no PNG")
  endif()
endif()
file(REMOVE_RECURSE ${STAGE})
