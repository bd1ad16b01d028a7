# Lists every LoadLibrary call of the programs' sources (src/, include/, "Dovenmere 3D/",
# "Dovenmere 3D Settings/") and fails on one that names its library bare, or on a call that is not
# in the table below. A system library comes from the system folder only (LoadSystemLibrary, or a
# path built on GetSystemDirectory); the search path would also take a file planted beside the
# program or in the working folder.
#
#   cmake -DSOURCE_DIR=<repository> -P SystemLibraries.cmake

# "<file>|<calls>|<where the path comes from>"; a new call goes here once its path is checked.
set(known_calls
  "src/Utils/SystemHelpers.cpp|2|LoadSystemLibrary, and the password helper Pexrun.dll from GetSystemDirectory"
  "src/D3DApplication/d3dapp/D3DAppWallpaper.cpp|1|dwmapi.dll from GetSystemDirectory"
  "src/D3DApplication/d3dapp/OverlayRenderer.cpp|1|DDRAW.DLL from GetSystemDirectory"
  "src/Telemetry/CrashHook.cpp|1|DBGHELP.DLL from GetSystemDirectory"
  "src/Sound/MusicPlayer.cpp|1|the optional outside audio library bass.dll beside the program"
  "src/Sound/SoundDevice.cpp|1|dsound.dll from GetSystemDirectory"
  "Dovenmere 3D Settings/SettingsDialog.cpp|1|DDRAW.DLL from GetSystemDirectory"
  "Dovenmere 3D Settings/ScreenSaverProgram.cpp|1|MPR.DLL from GetSystemDirectory")

cmake_minimum_required(VERSION 3.16)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(files)
foreach(folder src include "Dovenmere 3D" "Dovenmere 3D Settings")
  file(GLOB_RECURSE found RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.h"
       "${SOURCE_DIR}/${folder}/*.c" "${SOURCE_DIR}/${folder}/*.inl")
  list(APPEND files ${found})
endforeach()
list(SORT files)

set(failures)
set(seen)
foreach(file ${files})
  file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "LoadLibrary")
  set(count 0)
  foreach(line ${lines})
    # The Lua scripts' own LoadLibrary (a lua_State first) is no system call.
    if(NOT line MATCHES "LoadLibrary(Ex)?[AW]?[ \t]*\\(" OR line MATCHES "LoadLibrary[ \t]*\\([ \t]*(lua_State|L[ \t]*,)")
      continue()
    endif()
    string(STRIP "${line}" text)
    message(STATUS "${file}: ${text}")
    if(line MATCHES "LoadLibrary(Ex)?[AW]?[ \t]*\\([ \t]*(L|u8)?\"")
      list(APPEND failures "${file}: a library by bare name: ${text}")
    endif()
    math(EXPR count "${count} + 1")
  endforeach()
  if(count EQUAL 0)
    continue()
  endif()
  list(APPEND seen "${file}")
  set(listed -1)
  foreach(entry ${known_calls})
    string(REGEX REPLACE "\\|.*" "" known_file "${entry}")
    string(REGEX REPLACE "^[^|]*\\|([0-9]+)\\|.*" "\\1" known_count "${entry}")
    if(known_file STREQUAL file)
      set(listed ${known_count})
    endif()
  endforeach()
  if(listed EQUAL -1)
    list(APPEND failures "${file}: ${count} LoadLibrary call(s) not in the table of tests/SystemLibraries.cmake")
  elseif(NOT listed EQUAL count)
    list(APPEND failures "${file}: ${count} LoadLibrary call(s), the table says ${listed}")
  endif()
endforeach()

foreach(entry ${known_calls})
  string(REGEX REPLACE "\\|.*" "" known_file "${entry}")
  if(NOT known_file IN_LIST seen)
    list(APPEND failures "${known_file}: listed, but it has no LoadLibrary call")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "every LoadLibrary call loads from a known place")
