# Writes the manual page: the usage line that PROGRAM prints for `help` (run with a HOME of its own,
# where it keeps its settings folder) put into TEMPLATE, then OUTPUT compressed as Debian wants it.
# cmake -DPROGRAM=... -DTEMPLATE=... -DOUTPUT=.../quillotone.1.gz -DHOME_DIR=... -DVERSION=... -DGZIP=... -P man_page.cmake
file(MAKE_DIRECTORY ${HOME_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -E env HOME=${HOME_DIR} ${PROGRAM} help
  OUTPUT_VARIABLE usage OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
if(usage STREQUAL "" OR usage MATCHES "\n")
  message(FATAL_ERROR "${PROGRAM} help printed no single usage line: '${usage}'")
endif()

# As troff text: a backslash and a minus taken literally, a break allowed after each bar, and \& so
# that no leading character reads as a request.
string(REPLACE "\\" "\\e" usage "${usage}")
string(REPLACE "-" "\\-" usage "${usage}")
string(REPLACE "|" "|\\:" usage "${usage}")
set(USAGE "\\&${usage}")

file(READ ${TEMPLATE} page)
string(CONFIGURE "${page}" page @ONLY)
string(REGEX REPLACE "\\.gz$" "" plain ${OUTPUT})
file(WRITE ${plain} "${page}")
# -n: no name or time stamp in the header, so the same page compresses to the same bytes.
execute_process(COMMAND ${GZIP} -9n -c ${plain} OUTPUT_FILE ${OUTPUT} COMMAND_ERROR_IS_FATAL ANY)
