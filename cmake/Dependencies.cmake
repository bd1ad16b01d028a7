# Third-party libraries, cross-built into DOVENMERE_DEPS_PREFIX by tools/build-deps.sh.
set(DEPS ${DOVENMERE_DEPS_PREFIX})
if(NOT EXISTS "${DEPS}/.complete")
  message(FATAL_ERROR "No dependency prefix at '${DEPS}': run tools/install.sh first")
endif()

# A build folder configured before with another prefix (the dependency build changed since) must not
# keep the libraries and package folders it found there: mixing them links two builds of one library.
set(stale_paths)
get_cmake_property(cached CACHE_VARIABLES)
foreach(variable IN LISTS cached)
  get_property(value CACHE ${variable} PROPERTY VALUE)
  if(DEFINED DOVENMERE_DEPS_PREFIX_USED AND NOT DOVENMERE_DEPS_PREFIX_USED STREQUAL DEPS)
    string(FIND "${value}" "${DOVENMERE_DEPS_PREFIX_USED}/" at)
    if(at EQUAL 0)
      list(APPEND stale_paths ${variable})
    endif()
  endif()
endforeach()
# Folders configured before the prefix was recorded: what the lookups below find must lie in it.
foreach(variable LUABIND_LIBRARY Protobuf_DIR pugixml_DIR Ogg_DIR Vorbis_DIR CURL_DIR GTest_DIR benchmark_DIR)
  if(DEFINED CACHE{${variable}})
    string(FIND "$CACHE{${variable}}" "${DEPS}/" at)
    if(NOT at EQUAL 0)
      list(APPEND stale_paths ${variable})
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES stale_paths)
foreach(variable IN LISTS stale_paths)
  unset(${variable} CACHE)
endforeach()
if(stale_paths)
  message(STATUS "Dependency prefix changed: looking up again ${stale_paths}")
endif()
set(DOVENMERE_DEPS_PREFIX_USED ${DEPS} CACHE INTERNAL "The dependency prefix the cached library paths come from")

# Boost and nlohmann json: header-only, from a folder that holds links to them alone.
add_library(Deps::Headers INTERFACE IMPORTED)
target_compile_options(Deps::Headers INTERFACE -isystem ${DEPS}/staging)
target_compile_definitions(Deps::Headers INTERFACE BOOST_BIND_GLOBAL_PLACEHOLDERS)

# Boost.Regex: non-recursive matching, stopped by its complexity limit.
add_library(Deps::BoostRegex STATIC IMPORTED)
set_target_properties(Deps::BoostRegex PROPERTIES
  IMPORTED_LOCATION ${DEPS}/lib/libboost_regex.a
  INTERFACE_COMPILE_DEFINITIONS "BOOST_REGEX_NON_RECURSIVE;BOOST_REGEX_NO_LIB"
  INTERFACE_LINK_LIBRARIES Deps::Headers)

add_library(Deps::LuaJIT STATIC IMPORTED)
set_target_properties(Deps::LuaJIT PROPERTIES
  IMPORTED_LOCATION ${DEPS}/lib/libluajit-5.1.a
  INTERFACE_INCLUDE_DIRECTORIES ${DEPS}/include/luajit-2.1)

find_library(LUABIND_LIBRARY NAMES luabind luabind09 PATHS ${DEPS}/lib NO_DEFAULT_PATH REQUIRED)
add_library(Deps::Luabind STATIC IMPORTED)
set_target_properties(Deps::Luabind PROPERTIES
  IMPORTED_LOCATION ${LUABIND_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${DEPS}/include
  INTERFACE_COMPILE_DEFINITIONS "LUABIND_USE_CXX11;BOOST_BIND_GLOBAL_PLACEHOLDERS"
  INTERFACE_LINK_LIBRARIES "Deps::LuaJIT;Deps::Headers")

add_library(Deps::TinyXML STATIC IMPORTED)
set_target_properties(Deps::TinyXML PROPERTIES
  IMPORTED_LOCATION ${DEPS}/lib/libtinyxml.a
  INTERFACE_INCLUDE_DIRECTORIES ${DEPS}/include
  INTERFACE_COMPILE_DEFINITIONS TIXML_USE_STL)

find_package(Protobuf CONFIG REQUIRED)
find_program(PROTOC_EXECUTABLE protoc REQUIRED)
find_package(pugixml CONFIG REQUIRED)
find_package(Ogg CONFIG REQUIRED)
find_package(Vorbis CONFIG REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(benchmark CONFIG REQUIRED)

# dovenmere_protoc(<target> <file.proto>...): generates C++ with the native protoc
# beside the .proto in the build tree and adds it to <target>.
function(dovenmere_protoc target)
  foreach(proto ${ARGN})
    get_filename_component(abs ${proto} ABSOLUTE)
    get_filename_component(dir ${abs} DIRECTORY)
    get_filename_component(stem ${abs} NAME_WE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    set(out ${CMAKE_BINARY_DIR}/generated/${rel})
    add_custom_command(
      OUTPUT ${out}/${stem}.pb.cc ${out}/${stem}.pb.h
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
      COMMAND ${PROTOC_EXECUTABLE} --cpp_out=${out} -I ${dir} ${abs}
      DEPENDS ${abs}
      COMMENT "protoc ${stem}.proto")
    target_sources(${target} PRIVATE ${out}/${stem}.pb.cc ${out}/${stem}.pb.h)
    target_include_directories(${target} PUBLIC ${out})
  endforeach()
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
endfunction()
