# Writes the completion scripts the built zori prints, under the names each
# shell looks for: bash/zori, zsh/_zori, fish/zori.fish.
#   cmake -DZORI=... -DOUT=... -P gen-completions.cmake
foreach(shell_file IN ITEMS "bash;zori" "zsh;_zori" "fish;zori.fish")
  list(GET shell_file 0 shell)
  list(GET shell_file 1 name)
  file(MAKE_DIRECTORY "${OUT}/${shell}")
  execute_process(COMMAND "${ZORI}" completion ${shell}
                  OUTPUT_FILE "${OUT}/${shell}/${name}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
