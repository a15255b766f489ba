# Installs the build into a throw-away folder and checks the layout the drive helper relies on:
# the desktop program, the helper and our diskpart in one folder, and a polkit action whose path
# is the installed helper's (otherwise pkexec shows its generic prompt).
#   cmake -DBUILD=<build dir> -DPREFIX=<install prefix> -DSTAGE=<empty folder> -DDESKTOP=ON|OFF -P install_layout.cmake
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install ${BUILD}
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
set(programs threadnest-drive-helper threadnest-diskpart)
if(DESKTOP)
  list(APPEND programs threadnest_desktop)
endif()
foreach(program ${programs})
  if(NOT EXISTS ${STAGE}${PREFIX}/bin/${program})
    message(FATAL_ERROR "${program} is not in ${PREFIX}/bin")
  endif()
endforeach()
set(policy ${STAGE}${PREFIX}/share/polkit-1/actions/com.threadnest.desktop.drive-helper.policy)
file(READ ${policy} text)
string(FIND "${text}" "<annotate key=\"org.freedesktop.policykit.exec.path\">${PREFIX}/bin/threadnest-drive-helper</annotate>" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the polkit action does not name ${PREFIX}/bin/threadnest-drive-helper")
endif()
file(REMOVE_RECURSE ${STAGE})
