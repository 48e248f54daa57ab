# The Alpaca server's protocol without network or plug-in: parameters, images,
# the camera's state machine, the device API, management and setup pages, and
# the request-to-answer function on top, on the session's parts (its settings,
# limits and lanes); the server hands it the session itself. Included by
# alpaca/ and by fuzz/, once.
include_guard(GLOBAL)
find_package(nlohmann_json 3 REQUIRED)
find_package(Threads REQUIRED)

set(corvane_alpaca_dir ${PROJECT_SOURCE_DIR}/alpaca)
add_library(
  corvane_alpaca_core STATIC
  ${corvane_alpaca_dir}/parameters.cpp
  ${corvane_alpaca_dir}/image_encoding.cpp
  ${corvane_alpaca_dir}/frame_geometry.cpp
  ${corvane_alpaca_dir}/camera_device.cpp
  ${corvane_alpaca_dir}/device_api.cpp
  ${corvane_alpaca_dir}/setup_pages.cpp
  ${corvane_alpaca_dir}/responder.cpp
  ${corvane_alpaca_dir}/discovery.cpp)
target_include_directories(corvane_alpaca_core PUBLIC ${corvane_alpaca_dir})
target_link_libraries(corvane_alpaca_core PUBLIC corvane_session_parts nlohmann_json::nlohmann_json Threads::Threads
                      PRIVATE corvane_sky_channel)
corvane_warnings(corvane_alpaca_core)
corvane_compile_as_one(corvane_alpaca_core)
