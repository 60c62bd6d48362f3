# Runs the man-page generator into a clean directory and compresses each
# page as Debian wants it (gzip -9n: no name, no time stamp).
#   cmake -DMANGEN=... -DGZIP=... -DOUT=... -P gen-man-pages.cmake
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
execute_process(COMMAND "${MANGEN}" "${OUT}" COMMAND_ERROR_IS_FATAL ANY)
file(GLOB pages "${OUT}/*.1")
foreach(page IN LISTS pages)
  execute_process(COMMAND "${GZIP}" -9nkf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(TOUCH "${OUT}/stamp")
