# Turns webui/index.html into webui_page.inc: one C++ raw string constant, kWebPageText, included by
# src/frontend/web_page.cpp. Run as: cmake -DINPUT=<page> -DOUTPUT=<file> -P embed.cmake
file(READ "${INPUT}" content)
string(FIND "${content}" ")ORVOPAGE\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )ORVOPAGE\"")
endif()
file(WRITE "${OUTPUT}.tmp"
     "// Generated from webui/index.html by webui/embed.cmake; edit the page, not this file.\n"
     "constexpr char kWebPageText[] = R\"ORVOPAGE(${content})ORVOPAGE\";\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
