# The icon and the application manifest of the programs ("Dovenmere 3D/Program.rc" and
# "Dovenmere 3D Settings/SettingsDialog.rc" name them), for each target that carries either script.
# The icon is drawn at build time (data/Icon/make_icon.py); the manifest is data/Dovenmere.manifest.
set(DOVENMERE_ICON_DIR ${CMAKE_BINARY_DIR}/generated/Icon)
set(DOVENMERE_ICON ${DOVENMERE_ICON_DIR}/Dovenmere.ico)
add_custom_command(
  OUTPUT ${DOVENMERE_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${DOVENMERE_ICON_DIR}
  COMMAND ${DOVENMERE_PYTHON3} ${CMAKE_SOURCE_DIR}/data/Icon/make_icon.py ${DOVENMERE_ICON}
  DEPENDS ${CMAKE_SOURCE_DIR}/data/Icon/make_icon.py
  COMMENT "Icon of the programs")
add_custom_target(DovenmereIcon DEPENDS ${DOVENMERE_ICON})

# dovenmere_program_resources(<target> <resource scripts...>): windres finds the icon through the
# target's include path, and the scripts are compiled again when the icon or the manifest changes.
# Call it in the folder that adds the target.
function(dovenmere_program_resources target)
  add_dependencies(${target} DovenmereIcon)
  target_include_directories(${target} PRIVATE $<$<COMPILE_LANGUAGE:RC>:${DOVENMERE_ICON_DIR}>)
  foreach(script ${ARGN})
    set_property(SOURCE ${script} APPEND PROPERTY OBJECT_DEPENDS ${DOVENMERE_ICON}
      ${CMAKE_SOURCE_DIR}/data/Dovenmere.manifest)
  endforeach()
endfunction()
