# The rooms of ui/ include one another one way only: a file may include its
# own room and the rooms listed before it here, never one listed after it.
# Lowest first:
#   widgets    the kit every view draws with, the window's layout bands, and
#              the seams through which the views reach the main window
#   picture    the picture area, its follow, output and intake, the trace
#              sound: they need only the kit
#   jobs       busy work, the build and export runs, the activity centre
#   events     the event menu and actions, clip geometry, drag undo, draw
#              mode, timeline order, the curve editor and its lane helpers,
#              dropped audio, weight coverage
#   timeline   the timeline view
#   panels     one file per tab
#   inspector  the Events tab and its views (it reuses two Library inputs)
#   project    project life: commands, launcher, start-up, save upkeep
#   window     the frame, its bands, menus, shortcuts and the commands, which
#              reach every room below
#   (top)      MainWindow, which draws them all
# A lower room that must call a higher one includes a header of its own room
# (or of widgets/) that declares the call and names the file defining it.
#
# Run as: cmake -DUI_DIR=<source>/ui [-DSTAMP=<file>] -P UiRoomOrder.cmake
set(rooms widgets picture jobs events timeline panels inspector project window)

if(NOT UI_DIR)
  message(FATAL_ERROR "UI_DIR is not set")
endif()

set(rank 0)
foreach(room ${rooms})
  set(rank_${room} ${rank})
  math(EXPR rank "${rank} + 1")
endforeach()
set(top_rank ${rank})

file(GLOB_RECURSE files RELATIVE ${UI_DIR} ${UI_DIR}/*.h ${UI_DIR}/*.cpp ${UI_DIR}/*.inc)
set(faults "")
foreach(f ${files})
  # The room of a file is its first folder; files at the top are MainWindow's.
  if(f MATCHES "^([^/]+)/")
    set(from ${CMAKE_MATCH_1})
    if(NOT DEFINED rank_${from})
      list(APPEND faults "ui/${f}: room ${from}/ is not in the room order of ${CMAKE_CURRENT_LIST_FILE}")
      continue()
    endif()
    set(from_rank ${rank_${from}})
  else()
    set(from top)
    set(from_rank ${top_rank})
  endif()
  file(STRINGS ${UI_DIR}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"ui/")
  foreach(line ${lines})
    if(NOT line MATCHES "\"ui/([^\"]+)\"")
      continue()
    endif()
    set(target ${CMAKE_MATCH_1})
    if(target MATCHES "^([^/]+)/")
      set(to ${CMAKE_MATCH_1})
      if(NOT DEFINED rank_${to})
        list(APPEND faults "ui/${f}: includes ui/${target}, in no room of the order")
        continue()
      endif()
      set(to_rank ${rank_${to}})
    else()
      set(to top)
      set(to_rank ${top_rank})
    endif()
    if(to_rank GREATER from_rank)
      list(APPEND faults "ui/${f}: includes ui/${target}: ${from} is below ${to}")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes from a lower room of ui/ up into a higher one:\n  ${text}\n"
                      "Move the shared piece down, or declare the call low and define it high.")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
