# Sources of the editor and its widgets.
target_sources(krv_limiter PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/widgets/Look.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/widgets/Knob.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/widgets/Switch.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/widgets/PresetDisplay.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/widgets/VuMeter.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/editor/Readout.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/editor/GrHistory.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/editor/Zoom.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/editor/Editor.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/editor/Snapshot.cpp)

