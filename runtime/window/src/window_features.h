#pragma once

// The features a window has beyond showing its page, one file each.
//
// Every installer is called once per window, after its view exists and
// before its first load, in the order of kWindowFeatures; it keeps the
// feature's state in the window (Window::features) and ties it to the
// signals the feature needs with connect(). A new feature is a new file with
// an installer added to kWindowFeatures (HACKING.md says more).
//
// Two signals are the window's, not a feature's: "decide-policy" and
// "load-failed" each have one handler (window_decisions.cpp), which asks
// the features in the order of kPolicyOrder and kLoadFailureOrder below and
// stops at the first that decides. A feature that only decides there (the
// file: navigations, the local pages' reload link) has no installer at all.
// The order of kWindowFeatures decides nothing between features: no other
// signal that stops at a first answer has two of them connected.

#include <string>
#include <string_view>

#include "kelto/runtime/navigation_rules.h"
#include "kelto/runtime/window.h"

namespace kelto::runtime {

// permission_prompts.cpp: asks the user about the permission kinds the
// window's behaviour lists and refuses every other request.
void install_permission_prompts(const WindowRef& window);
// browser_links.cpp: no new windows; the ones the user asked for go to the
// browser.
void install_browser_links(const WindowRef& window);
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
// The document a context menu was opened on, by the number the web process
// extension gave it (0 when it named none), and whether the element that
// had its focus then has lost it since.
struct MenuDocument {
  WeakWindow owner;
  guint32 serial = 0;
  bool focus_moved = false;
};
// Runs `function`, a JS function's source, on `argument` in that document,
// only while that element still has the focus there.
void run_in_menu_document(const MenuDocument& document, const std::string& function, const std::string& argument);
// word_under_pointer.cpp: a right click on a word's last letter offers that
// word's spelling entries; the caret moved for it is given back when the menu
// has none.
void install_word_under_pointer(const WindowRef& window);
void give_caret_back(const Window& window);
// plain_paste.cpp: pastes the clipboard as plain text at the caret of the
// focused field, the text of its markup when it holds markup alone.
void paste_as_plain_text(const WindowRef& window);
// The same from the context menu, into the document it was opened on.
void paste_as_plain_text_in(const std::shared_ptr<const MenuDocument>& document);
// spell_checking.cpp: the text fields' spell checking starts when one of
// them first takes focus.
void install_spell_checking(const WindowRef& window);
// storage_check.cpp: a bar when the website data cannot be kept.
void install_storage_check(const WindowRef& window);
// closing.cpp: closing the window asks the page first.
void install_closing(const WindowRef& window);
// find_bar.cpp: the find bar above the page.
void install_find_bar(const WindowRef& window);
// kept_text.cpp: notes the user's typing in the page's editable fields and
// keeps a copy of it for the application's own documents.
void install_kept_text(const WindowRef& window);
// who_asked.cpp: which document asked for each navigation and new window.
void install_who_asked(const WindowRef& window);

using FeatureInstaller = void (*)(const WindowRef&);
inline constexpr FeatureInstaller kWindowFeatures[] = {
    install_page_dialogs,   install_permission_prompts, install_browser_links,  install_crash_recovery,
    install_key_bindings,   install_wheel_zoom,         install_downloads,      install_load_failures,
    install_external_links, install_context_menu,       install_spell_checking, install_zoom_memory,
    install_closing,        install_find_bar,       install_storage_check,      install_kept_text,
    install_who_asked,
};

inline void install_window_features(const WindowRef& window) {
  for (FeatureInstaller install : kWindowFeatures) install(window);
}

// --- The window's decisions -------------------------------------------------

// What the engine asks in "decide-policy", with the navigation and its
// address taken out once for every step.
struct PolicyQuestion {
  WebKitPolicyDecision* decision = nullptr;
  WebKitPolicyDecisionType type = WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
  // Navigations and new windows only; null for a response.
  WebKitNavigationAction* action = nullptr;
  // The address the action's request is for, when it has one.
  const char* uri = nullptr;
};

// A step that decides has answered the decision (use, ignore or download)
// and returns true: no later step is asked, nor the engine's own default.
// A step that passes returns false and has not touched the decision. A step
// may throw: the window's handler stops the exception, logs it under the
// step's feature and does what the step's row says.
using PolicyStep = bool (*)(const WindowRef&, const PolicyQuestion&);

// What the window's handler does when a step throws. A decision already
// answered keeps its first answer.
enum class OnException {
  Refuse,      // fails closed: the decision is ignored and no later step is asked
  AskTheNext,  // fails open: as if the step had passed
};

// browser_links.cpp: every new-window request; the ones the user asked for
// go to the browser or the desktop.
bool keep_new_windows_out(const WindowRef& window, const PolicyQuestion& question);
// navigation_policy.cpp: file: navigations, refused.
bool refuse_file_navigation(const WindowRef& window, const PolicyQuestion& question);
// local_pages.cpp: the stopped page's reload link.
bool follow_local_reload_link(const WindowRef& window, const PolicyQuestion& question);
// downloads.cpp: a top document the view cannot show, saved instead.
bool download_unshowable_response(const WindowRef& window, const PolicyQuestion& question);
// load_failures.cpp: the unreachable page's Try again link.
bool follow_try_again_link(const WindowRef& window, const PolicyQuestion& question);
// external_links.cpp: links to other sites, to the browser.
bool send_link_elsewhere(const WindowRef& window, const PolicyQuestion& question);
// who_asked.cpp: notes who asked for each navigation; refuses the answer of
// a top navigation that a document of another origin than the top
// document's asked for.
bool note_who_asked(const WindowRef& window, const PolicyQuestion& question);

struct PolicyRow {
  const char* feature;
  PolicyStep decide;
  OnException on_exception;
};

// The order in which "decide-policy" asks the features. Each row says why it
// sits where it does.
inline constexpr PolicyRow kPolicyOrder[] = {
    // First: a new window is never opened here, whatever its address, so no
    // later step is ever asked about one.
    {"browser_links", keep_new_windows_out, OnException::Refuse},
    // Before any step that could act on an address: a file: navigation is
    // refused wherever it is aimed, even at an address a later step knows.
    {"navigation_policy", refuse_file_navigation, OnException::Refuse},
    // The stopped page's reload link. The unreachable page's Try again
    // link (load_failures, below) is the same local address; each step
    // answers it only while its own page is shown, and one page shows at a
    // time, so they never compete. Before the steps that send addresses
    // away: none may send this one anywhere.
    {"local_pages", follow_local_reload_link, OnException::Refuse},
    // Before the downloads: a document of another origin asked for the top
    // document's answer, which is refused whatever it is (a download
    // included: the address goes to the browser). It only notes
    // navigations and never answers one, so after the steps above it sees
    // the ones they leave, and the steps below still get every one.
    // It fails open: what it could not note, the steps below still judge.
    {"who_asked", note_who_asked, OnException::AskTheNext},
    // After the step above, which refuses a download that a document of
    // another origin asked for; responses only, so its place among the
    // navigation steps changes no answer.
    {"downloads", download_unshowable_response, OnException::AskTheNext},
    {"load_failures", follow_try_again_link, OnException::Refuse},
    // Last: besides deciding, it uses up the link the page last reported
    // clicked, so it must see only navigations that no step above has
    // answered.
    // It fails open: the link is shown here, as a browser would.
    {"external_links", send_link_elsewhere, OnException::AskTheNext},
};

// window_decisions.cpp: the address a navigation's request is for, or null.
const char* navigation_uri(WebKitNavigationAction* action);
// window_decisions.cpp: the window's "decide-policy" and "load-failed"
// handlers, connected as soon as the view is made, so that a handler
// connected later (a test's own) hears only what they left undecided.
void connect_window_decisions(const WindowRef& window);

// What the engine reports in "load-failed".
struct LoadFailure {
  WebKitLoadEvent event = WEBKIT_LOAD_STARTED;
  const char* uri = nullptr;
  GError* error = nullptr;
};

// A step that handles the failure returns true: the engine shows no error
// page of its own and no later step is asked. A step that throws is logged
// and passed over: a failure is never hidden for an exception.
using LoadFailureStep = bool (*)(const WindowRef&, const LoadFailure&);

// who_asked.cpp: a top navigation that a document of another origin than the
// top document's asked for failed: nothing is shown, the document stays.
bool drop_foreign_top_failure(const WindowRef& window, const LoadFailure& failure);
// load_failures.cpp: no network, no server, no secure connection: the
// unreachable page, and retries.
bool show_unreachable_page_instead(const WindowRef& window, const LoadFailure& failure);
// external_links.cpp: an address the engine cannot show, to the desktop.
bool hand_unshowable_address_to_desktop(const WindowRef& window, const LoadFailure& failure);

struct LoadFailureRow {
  const char* feature;
  LoadFailureStep handle;
};

// The order in which "load-failed" asks the features.
inline constexpr LoadFailureRow kLoadFailureOrder[] = {
    // First: what another origin's document asked of the top document is
    // never shown, not even as the unreachable page. It passes on the
    // addresses the engine cannot show, which the last step judges.
    {"who_asked", drop_foreign_top_failure},
    // The failures of the network; it passes on an address the engine
    // cannot show, which no network would mend.
    {"load_failures", show_unreachable_page_instead},
    // Only the addresses the engine cannot show, which the steps above
    // pass on; it never handles what they handle, so last or not, it
    // changes no answer of theirs.
    {"external_links", hand_unshowable_address_to_desktop},
};

// --- Shared between features ----------------------------------------------

// content.cpp: loads the window's content again. What the engine cannot
// fetch again (a document given in memory) and the window's own pages are
// replaced by the content; anything else is reloaded. (load_window_content()
// is in window.h.)
void reload_window(const Window& window);

// browser_links.cpp: hands a web address to the user's browser; when none
// starts, a dialog shows the address.
void open_in_browser(const WindowRef& window, const std::string& uri);
// browser_links.cpp: a dialog over the window saying that an address could
// not be opened, with `hint` above the address, which can be selected.
void tell_address_not_opened(const Window& window, const std::string& title, const std::string& hint,
                             const std::string& uri);

// external_links.cpp: hands an address to the desktop's handler for its
// scheme, as the user has set it; when none starts, a dialog shows the
// address.
void open_with_desktop_handler(const WindowRef& window, const std::string& uri);

// who_asked.cpp: one navigation or new window the engine asked about, and
// who asked for it.
struct AskedNavigation {
  std::string uri;
  // Judged by the access rules: whether one of the window's own documents
  // asked.
  Asker asker = Asker::Foreign;
  // Judged by the top document's origin: whether a document of that origin
  // asked (what the top document shows may be another site's, in a sign-in).
  Asker top_asker = Asker::Foreign;
  bool user_gesture = false;
  // The asking document's origin, serialised; empty when it has none the
  // user could be told.
  std::string origin;
  // Sent away already, after its refusal.
  bool handled = false;
};
// The latest navigation to `uri` that the engine asked about, or null.
const AskedNavigation* asked_navigation(const Window& window, std::string_view uri);
// Who asks for a new window.
AskedNavigation asked_new_window(const Window& window, WebKitNavigationAction* action);

// external_links.cpp: an address for another program that `asked` names:
// opened, asked about first, or refused, by the scheme's rule and whose
// document asked.
void hand_to_other_program(const WindowRef& window, const AskedNavigation& asked);

// local_pages.cpp
void show_local_page(const Window& window, const LocalPage& page);
bool is_showing_local_page(const Window& window);

// zoom.cpp
void zoom_window(const Window& window, WindowAction action);

// closing.cpp: asks to close the window as its close button does.
void close_window(const Window& window);
// closing.cpp: the page's leave-page question is open, and how the user
// answered it (`leave`), for the close that may be waiting for it.
void note_leave_question(const WindowRef& window, GtkWidget* question);
void note_leave_answer(const Window& window, GtkWidget* question, bool leave);
// kept_text.cpp: whether the user typed in the top document (or a frame of
// it) since it loaded.
bool user_typed_in_document(const Window& window);
// kept_text.cpp: the copy of what the user typed in the document goes, as
// the user chose to close it.
void discard_typed_text(const Window& window);
// printing.cpp: the print dialog over the window, for its page.
void print_page(const Window& window);
// fullscreen.cpp
void toggle_fullscreen(const Window& window);
void leave_fullscreen(const Window& window);

// find_bar.cpp: opens the find bar, or moves to the next or previous match.
void find_in_page(const Window& window, WindowAction action);

// editing_keys.cpp: one of the editing actions on the page's focused text.
void edit_page_text(const Window& window, WindowAction action);

// window_actions.cpp: what a key binding's action does.
void run_window_action(const WindowRef& window, WindowAction action);

}  // namespace kelto::runtime
