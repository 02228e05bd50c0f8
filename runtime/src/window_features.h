#pragma once

// The features a window has beyond showing its page, one file each. Every
// installer is called once per window, after its view exists and before its
// first load; it connects the signals its concern needs and keeps its own
// state alive through them. A new feature is a new file with an installer
// added to kWindowFeatures.

#include <string>
#include <string_view>

#include "window_state.h"

namespace kelto::runtime {

// permission_prompts.cpp: asks the user about the permission kinds the
// window's behaviour lists and refuses every other request.
void install_permission_prompts(const WindowRef& window);
// browser_links.cpp: no new windows; the ones the user asked for go to the
// browser.
void install_browser_links(const WindowRef& window);
// navigation_policy.cpp: navigations the window never follows.
void install_navigation_policy(const WindowRef& window);
// local_pages.cpp: the reload link of the window's own pages.
void install_local_page_links(const WindowRef& window);
// crash_recovery.cpp: reloads when the web process ends, or the stopped page.
void install_crash_recovery(const WindowRef& window);
// key_bindings.cpp: the behaviour's keys, run as window actions.
void install_key_bindings(const WindowRef& window);
// zoom.cpp: Ctrl+wheel steps through the zoom levels.
void install_wheel_zoom(const WindowRef& window);
// zoom_memory.cpp: the zoom level is kept across starts when the behaviour
// asks.
void install_zoom_memory(const WindowRef& window);
// load_failures.cpp: the unreachable page when the top document cannot be
// loaded, and retries until it can.
void install_load_failures(const WindowRef& window);
// external_links.cpp: clicked links to other sites go to the browser,
// addresses for other programs to the desktop's handlers.
void install_external_links(const WindowRef& window);
// page_dialogs.cpp: the page's alert, confirm, prompt and leave-page dialogs
// as the window's own.
void install_page_dialogs(const WindowRef& window);
// downloads.cpp: the user chooses where each download goes and is told when
// it is done.
void install_downloads(const WindowRef& window);
// context_menu.cpp: the page's context menu without the browser's entries.
void install_context_menu(const WindowRef& window);
// spell_checking.cpp: the text fields' spell checking starts after the first
// page has loaded.
void install_spell_checking(const WindowRef& window);
// closing.cpp: closing the window asks the page first.
void install_closing(const WindowRef& window);
// find_bar.cpp: the find bar above the page.
void install_find_bar(const WindowRef& window);

using FeatureInstaller = void (*)(const WindowRef&);
inline constexpr FeatureInstaller kWindowFeatures[] = {
    install_page_dialogs,
    install_permission_prompts, install_browser_links, install_navigation_policy, install_local_page_links,
    install_crash_recovery,     install_key_bindings,  install_wheel_zoom,        install_downloads,
    install_load_failures,      install_external_links,     install_context_menu,
    install_spell_checking,
    install_zoom_memory,
    install_closing,
    install_find_bar,
};

inline void install_window_features(const WindowRef& window) {
  for (FeatureInstaller install : kWindowFeatures) install(window);
}

// --- Shared between features ----------------------------------------------

// content.cpp: loads the window's content again. What the engine cannot
// fetch again (a document given in memory) and the window's own pages are
// replaced by the content; anything else is reloaded.
void load_window_content(const WindowState& window);
void reload_window(const WindowState& window);

// browser_links.cpp: hands a web address to the user's browser; when none
// starts, a dialog shows the address.
void open_in_browser(const WindowRef& window, const std::string& uri);
// browser_links.cpp: a dialog over the window saying that an address could
// not be opened, with `hint` above the address, which can be selected.
void tell_address_not_opened(const WindowState& window, const std::string& title, const std::string& hint,
                             const std::string& uri);

// external_links.cpp: hands an address to the desktop's handler for its
// scheme, as the user has set it; when none starts, a dialog shows the
// address.
void open_with_desktop_handler(const WindowRef& window, const std::string& uri);

// local_pages.cpp
void show_local_page(const WindowState& window, const LocalPage& page);
bool is_showing_local_page(const WindowState& window);

// zoom.cpp
void zoom_window(const WindowState& window, WindowAction action);

// closing.cpp: asks to close the window as its close button does.
void close_window(const WindowState& window);
// printing.cpp: the print dialog over the window, for its page.
void print_page(const WindowState& window);
// fullscreen.cpp
void toggle_fullscreen(const WindowState& window);
void leave_fullscreen(const WindowState& window);

// find_bar.cpp: opens the find bar, or moves to the next or previous match.
void find_in_page(const WindowState& window, WindowAction action);

// window_actions.cpp: what a key binding's action does.
void run_window_action(const WindowState& window, WindowAction action);

}  // namespace kelto::runtime
