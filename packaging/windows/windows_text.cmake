# Copies a text file with CRLF line ends, for Windows' own Notepad:
#   cmake -DINPUT=<file> -DOUTPUT=<file> -P windows_text.cmake
file(READ "${INPUT}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
