# Writes OUT with the client's version, the APP_VERSION of HEADER (the
# update log's own), as the installed version read beside the executable.
file(STRINGS ${HEADER} line REGEX "APP_VERSION = \"[^\"]+\"")
if(NOT line MATCHES "APP_VERSION = \"([^\"]+)\"")
  message(FATAL_ERROR "no APP_VERSION in ${HEADER}")
endif()
file(WRITE ${OUT} "${CMAKE_MATCH_1}\n")
