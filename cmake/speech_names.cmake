# The file names of the speech folder's libraries, in their order, as
# src/platform/speech/late_speech.hpp lists them (one quoted name a line): the build makes one
# library of each, and the install test expects each of them installed.
function(tavlin_speech_names out source_dir)
  file(STRINGS ${source_dir}/src/platform/speech/late_speech.hpp lines
    REGEX "^    \"lib[a-z0-9_]+\\.so\\.1\",$")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^ *\"(.*)\",$" "\\1" name ${line})
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()
