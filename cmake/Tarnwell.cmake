# tw_library(name DEPS <tw folders> LIBS <other targets>)
# One static library per source folder, built from every .cpp in it, so adding
# a file never means editing the build.
function(tw_library name)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  # A folder that has no code yet still gives a linkable library.
  add_library(tw_${name} STATIC ${srcs} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(tw_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  foreach(d ${A_DEPS})
    target_link_libraries(tw_${name} PUBLIC tw_${d})
  endforeach()
  target_link_libraries(tw_${name} PUBLIC ${A_LIBS} Threads::Threads)
  # Most of a small file's compile is its headers; batching a folder's files
  # parses them once per batch.
  if(TW_UNITY_BUILD)
    set_target_properties(tw_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TW_UNITY_BATCH})
    # X11's and the GL loader's macros (Window, None, Bool, gl*) would leak
    # into the files batched after them, so those files compile alone.
    foreach(src ${srcs})
      file(STRINGS ${src} hits REGEX "^# *(include <X11/|include <GLFW/glfw3native|define GLFW_EXPOSE|include \"imgui_impl_)")
      if(hits)
        set_source_files_properties(${src} TARGET_DIRECTORY tw_${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
endfunction()

# Every project library, highest first, for the executable, benchmarks and tests.
set(TW_ALL_LIBS tw_app tw_ui tw_conform tw_export tw_picture tw_documents tw_audio
    tw_casting tw_library tw_model tw_dsp tw_platform CACHE INTERNAL "")
