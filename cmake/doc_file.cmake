# Makes one of the documentation files the build installs, run as
#   cmake -DMODE=<mode> -DINPUT=<file> -DOUTPUT=<file> [-DTOOL=<program>] -P doc_file.cmake
# MODE roff: the man page in scdoc's markup to roff, with TOOL = scdoc.
# MODE text: a roff man page to plain ASCII text with CRLF line ends, with
#            TOOL = groff (no highlighting, no hyphenation), for Windows.
# MODE crlf: a text file with CRLF line ends, for Windows (README.txt).

if(MODE STREQUAL "roff")
  execute_process(COMMAND "${TOOL}" INPUT_FILE "${INPUT}" OUTPUT_FILE "${OUTPUT}.part"
                  RESULT_VARIABLE failed)
  if(failed)
    file(REMOVE "${OUTPUT}.part")
    message(FATAL_ERROR "scdoc cannot read ${INPUT}")
  endif()
  file(RENAME "${OUTPUT}.part" "${OUTPUT}")
  return()
endif()

if(MODE STREQUAL "text")
  # -P-cbou: plain characters, no overstriking for bold or underline.
  execute_process(COMMAND "${TOOL}" -man -Tascii -P-cbou -rHY=0 -ww "${INPUT}"
                  OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE failed)
  if(failed OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff cannot render ${INPUT} cleanly: ${warnings}")
  endif()
elseif(MODE STREQUAL "crlf")
  file(READ "${INPUT}" text)
else()
  message(FATAL_ERROR "doc_file.cmake: unknown MODE '${MODE}'")
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
