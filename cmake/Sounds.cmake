# The scene's sounds and the built-in music track, synthesized by tools/sounds/make_sounds.py
# into ${DOVENMERE_SOUND_DIR} with "sounds.txt", the list of what the tool meant. Re-run only
# when the tool changes; a new build folder copies them from the shared cache when the same
# tool made them before.
set(DOVENMERE_SOUND_DIR ${CMAKE_BINARY_DIR}/generated/Sounds)
set(sound_cache /var/cache/dovenmere-sounds)
if(DEFINED ENV{DOVENMERE_SOUND_CACHE})
  set(sound_cache $ENV{DOVENMERE_SOUND_CACHE})
endif()
set(DOVENMERE_SOUND_CACHE ${sound_cache} CACHE PATH "Folder of the synthesized sounds shared by build folders")
set(DOVENMERE_SOUND_FILES music.ogg wind.ogg knocking_01.ogg door_open_01.ogg door_close_01.ogg keys_dooropen.ogg
    dogs_1.ogg dogs_3.ogg birds_01.ogg church01.ogg bank01.ogg Post01.ogg school01.ogg seashore01.ogg sounds.txt)
list(TRANSFORM DOVENMERE_SOUND_FILES PREPEND ${DOVENMERE_SOUND_DIR}/ OUTPUT_VARIABLE DOVENMERE_SOUND_OUTPUTS)
add_custom_command(
  OUTPUT ${DOVENMERE_SOUND_OUTPUTS}
  COMMAND ${DOVENMERE_PYTHON3} ${CMAKE_SOURCE_DIR}/tools/sounds/make_sounds.py --cache ${DOVENMERE_SOUND_CACHE}
          ${DOVENMERE_SOUND_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/sounds/make_sounds.py
  COMMENT "Scene sounds and music")
add_custom_target(SceneSounds ALL DEPENDS ${DOVENMERE_SOUND_OUTPUTS})

# dovenmere_sound_resources(<target>): <target> carries the sounds as resources by their ids
# ("Dovenmere 3D/Sounds.rc") and is rebuilt when any of them changes.
set(DOVENMERE_SOUND_RC "${CMAKE_SOURCE_DIR}/Dovenmere 3D/Sounds.rc")
function(dovenmere_sound_resources target)
  target_sources(${target} PRIVATE ${DOVENMERE_SOUND_RC})
  target_include_directories(${target} PRIVATE ${DOVENMERE_SOUND_DIR})
  set_source_files_properties(${DOVENMERE_SOUND_RC} PROPERTIES OBJECT_DEPENDS "${DOVENMERE_SOUND_OUTPUTS}")
  add_dependencies(${target} SceneSounds)
endfunction()
