# Scene packs written at build time by tools/scenepack/write_scene_pack.py from JSON
# descriptions, with Python message classes generated from the same Scene.proto.
# Debian's python3: python3-protobuf lives in its dist-packages.
find_program(DOVENMERE_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(DOVENMERE_SCENEPACK_WRITER ${CMAKE_SOURCE_DIR}/tools/scenepack/write_scene_pack.py)
set(DOVENMERE_SCENEPACK_SCHEMA_DIR ${CMAKE_BINARY_DIR}/generated/python)
set(DOVENMERE_SCENEPACK_PROTO ${CMAKE_SOURCE_DIR}/src/Scene/Scene.proto)

add_custom_command(
  OUTPUT ${DOVENMERE_SCENEPACK_SCHEMA_DIR}/Scene_pb2.py
  COMMAND ${CMAKE_COMMAND} -E make_directory ${DOVENMERE_SCENEPACK_SCHEMA_DIR}
  COMMAND ${PROTOC_EXECUTABLE} --python_out=${DOVENMERE_SCENEPACK_SCHEMA_DIR}
          -I ${CMAKE_SOURCE_DIR}/src/Scene ${DOVENMERE_SCENEPACK_PROTO}
  DEPENDS ${DOVENMERE_SCENEPACK_PROTO}
  COMMENT "protoc Scene.proto for the scene-pack writer")
add_custom_target(ScenePackSchema DEPENDS ${DOVENMERE_SCENEPACK_SCHEMA_DIR}/Scene_pb2.py)

# dovenmere_scene_pack(<target> DESCRIPTION <file.json> OUTPUT <file.Vexa>
#                      [DIRECTORY_PACK <file>] [PACKED_MATRICES])
# Adds <target> (built by default) that writes the pack, and the directory pack when asked.
# Relative paths: the description from the current source folder, outputs into the current
# binary folder.
function(dovenmere_scene_pack target)
  cmake_parse_arguments(ARG "PACKED_MATRICES" "DESCRIPTION;OUTPUT;DIRECTORY_PACK" "" ${ARGN})
  get_filename_component(description ${ARG_DESCRIPTION} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(output ${ARG_OUTPUT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  set(outputs ${output})
  set(options)
  if(ARG_PACKED_MATRICES)
    list(APPEND options --packed-matrices)
  endif()
  if(ARG_DIRECTORY_PACK)
    get_filename_component(directory_pack ${ARG_DIRECTORY_PACK} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
    list(APPEND options --directory-pack ${directory_pack})
    list(APPEND outputs ${directory_pack})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${DOVENMERE_PYTHON3} ${DOVENMERE_SCENEPACK_WRITER} --schema ${DOVENMERE_SCENEPACK_SCHEMA_DIR}
            ${options} ${description} ${output}
    DEPENDS ${description} ${DOVENMERE_SCENEPACK_WRITER} ${DOVENMERE_SCENEPACK_SCHEMA_DIR}/Scene_pb2.py
    COMMENT "Scene pack ${ARG_OUTPUT}")
  add_custom_target(${target} ALL DEPENDS ${outputs})
  add_dependencies(${target} ScenePackSchema)
endfunction()
