# cmake -DSOURCE=<rank file> -DEXPECTED=<sha256> -DDEST=<copy> -P verify_rank_file.cmake
# Copies a rank file into the build tree only when its SHA-256 is the expected one.
if(NOT EXISTS "${SOURCE}")
  message(FATAL_ERROR "Rank file ${SOURCE} is missing: run scripts/setup (npm ci in tools/tokenizer_data)")
endif()
file(SHA256 "${SOURCE}" _actual)
if(NOT _actual STREQUAL EXPECTED)
  message(FATAL_ERROR "Rank file ${SOURCE} has SHA-256 ${_actual}, expected ${EXPECTED}")
endif()
get_filename_component(_dir "${DEST}" DIRECTORY)
file(MAKE_DIRECTORY "${_dir}")
file(COPY_FILE "${SOURCE}" "${DEST}" ONLY_IF_DIFFERENT)
