# kelto_panel_address: the display-free decision of what the main window loads.
add_library(kelto_panel_address STATIC ${CMAKE_CURRENT_LIST_DIR}/src/panel_address.cpp)
target_include_directories(kelto_panel_address PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(kelto_panel_address PUBLIC kelto_base)
kelto_warnings(kelto_panel_address)
