# cmake -DIN=release_values.cc.in -DOUT=FILE -DKORVANE_PROGRAM=NAME
#       -DKORVANE_PROGRAM_VERSION=V -DKORVANE_PROGRAM_FEED=URL
#       -DKEY_FILE=public.b64 -P release_values.cmake
# Writes a program's release values with the pinned key read from a file
# made during the build (the test key).
file(READ "${KEY_FILE}" KORVANE_PROGRAM_KEY)
string(STRIP "${KORVANE_PROGRAM_KEY}" KORVANE_PROGRAM_KEY)
configure_file("${IN}" "${OUT}" @ONLY)
