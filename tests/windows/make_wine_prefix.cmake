# Makes a fresh Wine prefix (cmake -P; PREFIX, WINE); the caller sets WINEPREFIX and WINEDEBUG.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${WINE} wineboot --init RESULT_VARIABLE rc OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT EXISTS ${PREFIX}/system.reg)
  message(FATAL_ERROR "wineboot failed (${rc}) for ${PREFIX}:\n${out}")
endif()
