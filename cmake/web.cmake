# Assembles the served web tree from app/web into OUT, at build time:
#  - os.js: the desktop client's modules (SRC/os/*.js, in name order) as one
#    classic script, without their comment lines and indentation, the glyph
#    table (shared/glyphs.json) put in for __GLYPHS__;
#  - style.css: the palette blocks, made from shared/palettes.json, put in for
#    the line "/* @palettes */";
#  - trellibar/trellibar.js: the palettes for __PALETTES__ and the weather
#    glyphs for __WEATHER_GLYPHS__, from the same two files;
#  - every other file as it is. os/ and shared/ themselves are not served;
#  - icons/ is left to the step after this one, which draws the icons there.
# Usage: cmake -DSRC=app/web -DOUT=dir -P web.cmake
cmake_minimum_required(VERSION 3.20)

file(READ ${SRC}/shared/glyphs.json glyphs)
file(READ ${SRC}/shared/palettes.json palettes)

# The weather glyphs that the bar draws, in the desktop's drawing.
set(weather_names sonne heiter wolke nebel regen schnee gewitter)
set(weather "{")
set(sep "")
foreach(name IN LISTS weather_names)
  string(JSON rows GET "${glyphs}" ${name})
  string(REGEX REPLACE "[ \n]+" "" rows "${rows}")
  string(APPEND weather "${sep}\"${name}\":${rows}")
  set(sep ",")
endforeach()
string(APPEND weather "}")

# Palettes: one CSS block each (the first also for :root without an attribute)
# and, for the bar, [tone, mid, dim, faint, raised ground, glow colour].
string(JSON count LENGTH "${palettes}")
math(EXPR last "${count} - 1")
set(css "")
set(bar "{")
set(sep "")
foreach(i RANGE ${last})
  string(JSON name MEMBER "${palettes}" ${i})
  foreach(part p mid dim faint bg raised glow glowAlpha)
    string(JSON ${part} GET "${palettes}" ${name} ${part})
  endforeach()
  if(i EQUAL 0)
    string(APPEND css ":root,\n")
  endif()
  string(APPEND css ":root[data-phosphor=\"${name}\"] {\n  --p: ${p};\n  --p-mid: ${mid};\n  --p-dim: ${dim};\n"
                    "  --p-faint: ${faint};\n  --bg: ${bg};\n  --bg-raised: ${raised};\n"
                    "  --glow: 0 0 6px rgba(${glow}, ${glowAlpha});\n}\n")
  if(i LESS last)
    string(APPEND css "\n")
  endif()
  string(APPEND bar "${sep}\"${name}\":[\"${p}\",\"${mid}\",\"${dim}\",\"${faint}\",\"${raised}\",\"${glow}\"]")
  set(sep ",")
endforeach()
string(APPEND bar "}")

# Writes text to OUT/rel, touching the file only when its bytes change.
function(put rel text)
  get_filename_component(dir ${OUT}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${OUT}/${rel}.new "${text}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}/${rel}.new ${OUT}/${rel})
  file(REMOVE ${OUT}/${rel}.new)
endfunction()

# Each placeholder must be there exactly once.
function(fill var placeholder value what)
  string(FIND "${${var}}" "${placeholder}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what}: ${placeholder} missing")
  endif()
  string(REPLACE "${placeholder}" "${value}" out "${${var}}")
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

set(expected "os.js")
file(GLOB modules RELATIVE ${SRC}/os ${SRC}/os/*.js)
list(SORT modules)
set(client "// TrelliOS desktop client, assembled at build time from app/web/os/*.js. Do not edit.\n\"use strict\";\n")
foreach(m IN LISTS modules)
  file(READ ${SRC}/os/${m} text)
  # Whole-line comments and indentation stay in the sources: the modules hold
  # no text literal that spans lines, so neither can change what runs.
  string(REGEX REPLACE "\n[ ]*//[^\n]*" "" text "\n${text}")
  string(REGEX REPLACE "\n[ ]+" "\n" text "${text}")
  string(REGEX REPLACE "\n\n+" "\n" text "${text}")
  string(APPEND client "// ${m}${text}")
endforeach()
fill(client "__GLYPHS__" "${glyphs}" "os.js")
put(os.js "${client}")

file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*)
list(SORT files)
foreach(f IN LISTS files)
  if(f MATCHES "^(os|shared)/")
    continue()
  endif()
  list(APPEND expected ${f})
  file(READ ${SRC}/${f} text)
  if(f STREQUAL "style.css")
    fill(text "/* @palettes */\n" "${css}" "style.css")
    put(${f} "${text}")
  elseif(f STREQUAL "trellibar/trellibar.js")
    fill(text "__PALETTES__" "${bar}" "trellibar.js")
    fill(text "__WEATHER_GLYPHS__" "${weather}" "trellibar.js")
    put(${f} "${text}")
  else()
    get_filename_component(dir ${OUT}/${f} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(COPY_FILE ${SRC}/${f} ${OUT}/${f} ONLY_IF_DIFFERENT)
  endif()
endforeach()

# Files no longer in the source go from the served tree (the drawn icons stay).
file(GLOB_RECURSE present RELATIVE ${OUT} ${OUT}/*)
foreach(f IN LISTS present)
  if(f MATCHES "^icons/")
    continue()
  endif()
  list(FIND expected ${f} at)
  if(at EQUAL -1)
    file(REMOVE ${OUT}/${f})
  endif()
endforeach()
