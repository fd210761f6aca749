# pbx_embed(OUT_VAR SYMBOL FILE): makes a C++ source at build time that holds
# FILE's bytes as `extern const unsigned char SYMBOL[]` and
# `extern const std::size_t SYMBOL_size` (in namespace pbxembed), rebuilt
# when FILE changes, and appends its path to OUT_VAR. The bytes are written
# as numbers, so any file (HTML, a PNG, JSON) embeds whatever it holds.
set(PBX_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)
function(pbx_embed out_var symbol file)
  get_filename_component(file ${file} ABSOLUTE)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp)
  add_custom_command(OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${source} -DSYMBOL=${symbol} -P ${PBX_EMBED_SCRIPT}
    DEPENDS ${file} ${PBX_EMBED_SCRIPT}
    COMMENT "Embedding ${file}")
  set(${out_var} ${${out_var}} ${source} PARENT_SCOPE)
endfunction()
