// The main window: its size, its bridge script and what it does beyond
// showing the panel. The runtime carries the behaviour out; its values are
// the product's.

#include <gio/gio.h>

#include <string>
#include <string_view>

#include "kelto/bridge/desktop_bridge.h"
#include "kelto/config/config.h"
#include "kelto/i18n/numbers.h"
#include "kelto/i18n/translations.h"
#include "kelto/resource_paths.h"
#include "kelto/runtime/ascii_text.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/shell/key_table.h"
#include "kelto/shell/main_window.h"

extern "C" GResource* kelto_shell_pages_get_resource(void);

namespace kelto::shell {
namespace {

using runtime::WindowAction;

// The embedded page template `name`, or `plain` should the bundle lack it.
std::string page_template(const char* name, std::string plain) {
  const std::string resource = std::string(resources::kApplicationPrefix) + "/pages/" + name;
  runtime::GBytesPtr bytes(g_resource_lookup_data(kelto_shell_pages_get_resource(), resource.c_str(),
                                                  G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!bytes) return plain;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return std::string(data, size);
}

std::string stopped_page_template() {
  return page_template("panel-stopped.html",
                       std::string("<!doctype html><p>") + _("The writing panel stopped working.") + "</p>");
}

// Shown when the panel cannot be loaded: why, in Persian and then in
// English, the address, what comes next and a Try again button.
runtime::UnreachablePage unreachable_page() {
  runtime::UnreachablePage page;
  page.path = "panel-unreachable";
  page.page_template = page_template(
      "panel-unreachable.html",
      "<!doctype html><p>{{reason_beside}}</p><p>{{detail_beside}}</p><p>{{address}}</p><p>{{next_beside}}</p>"
      "<a id=retry href=\"kelto-app://localhost/reload-panel\">Try again</a>");
  page.no_network = {"اتصال به اینترنت برقرار نیست.", "There is no connection to the internet."};
  page.server_unreachable = {"سرورِ صفحهٔ نوشتن در دسترس نیست.",
                             "The writing panel's server could not be reached."};
  page.secure_connection_failed = {"امنیتِ اتصال به صفحهٔ نوشتن تأیید نشد.",
                                   "The writing panel's secure connection could not be verified."};
  page.comes_back_by_itself = {"هر وقت ممکن شود، صفحه خودش دوباره باز می‌شود.",
                               "The panel opens by itself as soon as it can be reached."};
  // A clock that is far off makes every certificate look expired or not yet
  // valid; a network that wants a sign-in answers in the panel's name.
  page.what_to_check = {
      "تاریخ و ساعتِ این رایانه را بررسی کنید، و شبکه‌ای را که به آن وصل هستید: "
      "شاید وای‌فایِ عمومی اول بخواهد در مرورگر واردش شوید. سپس دوباره امتحان کنید.",
      "Check that this computer's date and time are right, and the network you are on: "
      "a public Wi-Fi may ask you to sign in first, in a web browser. Then try again."};
  page.certificate_not_trusted = {"گواهیِ امنیتیِ سرور را هیچ مرجعِ معتبری تأیید نکرده است.",
                                  "The server's certificate is not trusted: no known authority vouches for it."};
  page.certificate_wrong_host = {"گواهیِ امنیتیِ سرور برای نشانیِ دیگری صادر شده است.",
                                 "The server's certificate was issued for another address."};
  page.certificate_expired = {"گواهیِ امنیتیِ سرور منقضی شده یا هنوز معتبر نشده است.",
                              "The server's certificate has expired or is not valid yet."};
  page.certificate_revoked = {"گواهیِ امنیتیِ سرور باطل شده است.", "The server's certificate has been revoked."};
  return page;
}

// Location is for the panel's own window.
runtime::PermissionPrompt location_prompt() {
  return {runtime::PermissionKind::Location,
          // TRANSLATORS: {{origin}} is the asking page's origin, e.g. https://app.kelto.io.
          _("Allow {{origin}} to know your location?"),
          _("Your answer holds for this page until you close the application."), _("_Deny"), _("_Allow")};
}

// Asked before the panel is left (reloaded, or the window closed) while it
// holds something the user would lose.
runtime::LeavePagePrompt leave_page_prompt() {
  return {_("Leave this page?"), _("Changes you made may not be saved."), _("_Stay"), _("_Leave"),
          // Asked when the page does not answer a close request while it holds typed text.
          _("The page is not answering. Close anyway and lose what you typed?"), _("_Close Anyway")};
}

// The panel may also ask for the microphone and the camera (dictation),
// to show notifications and to read the clipboard, each put to the user in
// the same way; every other permission is refused.
std::vector<runtime::PermissionPrompt> permission_prompts() {
  using runtime::PermissionKind;
  const std::string explanation = _("Your answer holds for this page until you close the application.");
  auto prompt = [&](PermissionKind kind, const char* question) {
    return runtime::PermissionPrompt{kind, question, explanation, _("_Deny"), _("_Allow")};
  };
  return {
      location_prompt(),
      // TRANSLATORS: {{origin}} is the asking page's origin, e.g. https://app.kelto.io.
      prompt(PermissionKind::Microphone, _("Allow {{origin}} to use your microphone?")),
      // TRANSLATORS: {{origin}} is the asking page's origin, e.g. https://app.kelto.io.
      prompt(PermissionKind::Camera, _("Allow {{origin}} to use your camera?")),
      // TRANSLATORS: {{origin}} is the asking page's origin, e.g. https://app.kelto.io.
      prompt(PermissionKind::MicrophoneAndCamera, _("Allow {{origin}} to use your microphone and camera?")),
      // TRANSLATORS: {{origin}} is the asking page's origin, e.g. https://app.kelto.io.
      prompt(PermissionKind::Notifications, _("Allow {{origin}} to show notifications?")),
      // TRANSLATORS: {{origin}} is the asking page's origin, e.g. https://app.kelto.io.
      prompt(PermissionKind::ClipboardRead, _("Allow {{origin}} to read what you copied to the clipboard?")),
  };
}

// A desktop application's context menu: undo and redo, editing, spelling,
// copying and selecting, the writing direction, the Unicode control
// characters and input methods that writing Persian needs, media controls,
// and Open Link, which goes to the browser. The browser's entries (Back,
// Forward, Stop, Reload, new windows, downloads, Inspect Element) and the
// engine's own additions go. Every entry is in the user's language, with
// the key that does the same beside it.
runtime::ContextMenu context_menu() {
  using runtime::MenuEntry;
  runtime::ContextMenu menu;
  menu.kept = {MenuEntry::SpellingGuess, MenuEntry::NoGuessesFound, MenuEntry::IgnoreSpelling,
               MenuEntry::LearnSpelling, MenuEntry::IgnoreGrammar, MenuEntry::Undo, MenuEntry::Redo, MenuEntry::Cut,
               MenuEntry::Copy, MenuEntry::Paste, MenuEntry::PasteAsPlainText, MenuEntry::Delete,
               MenuEntry::SelectAll, MenuEntry::WritingDirection, MenuEntry::DefaultDirection,
               MenuEntry::RightToLeft, MenuEntry::LeftToRight, MenuEntry::InsertEmoji, MenuEntry::InputMethods, MenuEntry::UnicodeControlCharacters,
               MenuEntry::FontMenu, MenuEntry::Bold, MenuEntry::Italic, MenuEntry::Underline, MenuEntry::Outline,
               MenuEntry::OpenLink, MenuEntry::CopyLinkAddress, MenuEntry::CopyImage, MenuEntry::CopyImageAddress,
               MenuEntry::CopyVideoAddress, MenuEntry::CopyAudioAddress, MenuEntry::MediaPlay,
               MenuEntry::MediaPause, MenuEntry::MediaMute, MenuEntry::ToggleMediaControls,
               MenuEntry::ToggleMediaLoop, MenuEntry::VideoFullscreen};
  menu.open_link_label = _("_Open Link in Browser");
  menu.labels = {
      {MenuEntry::NoGuessesFound, _("No Guesses Found"), ""},
      {MenuEntry::IgnoreSpelling, _("_Ignore Spelling"), ""},
      {MenuEntry::LearnSpelling, _("_Learn Spelling"), ""},
      {MenuEntry::IgnoreGrammar, _("Ignore _Grammar"), ""},
      {MenuEntry::Undo, _("_Undo"), "<Control>z"},
      {MenuEntry::Redo, _("_Redo"), "<Control><Shift>z"},
      {MenuEntry::Cut, _("Cu_t"), "<Control>x"},
      {MenuEntry::Copy, _("_Copy"), "<Control>c"},
      {MenuEntry::Paste, _("_Paste"), "<Control>v"},
      {MenuEntry::PasteAsPlainText, _("Paste as Plain _Text"), "<Control><Shift>v"},
      {MenuEntry::Delete, _("_Delete"), ""},
      {MenuEntry::SelectAll, _("Select _All"), "<Control>a"},
      {MenuEntry::WritingDirection, _("Writing _Direction"), ""},
      // TRANSLATORS: in the Writing Direction submenu: the field's own direction again.
      {MenuEntry::DefaultDirection, C_("writing direction", "_Default"), ""},
      {MenuEntry::RightToLeft, _("_Right to Left"), ""},
      {MenuEntry::LeftToRight, _("_Left to Right"), ""},
      {MenuEntry::InsertEmoji, _("Insert _Emoji"), ""},
      {MenuEntry::InputMethods, _("Input _Methods"), ""},
      {MenuEntry::UnicodeControlCharacters, _("Insert Unicode _Control Character"), ""},
      {MenuEntry::FontMenu, _("_Font"), ""},
      {MenuEntry::Bold, _("_Bold"), "<Control>b"},
      {MenuEntry::Italic, _("_Italic"), "<Control>i"},
      {MenuEntry::Underline, _("_Underline"), "<Control>u"},
      {MenuEntry::Outline, _("_Outline"), ""},
      {MenuEntry::CopyLinkAddress, _("Copy Link _Address"), ""},
      {MenuEntry::CopyImage, _("Copy _Image"), ""},
      {MenuEntry::CopyImageAddress, _("Copy Image _Address"), ""},
      {MenuEntry::CopyVideoAddress, _("Copy Video _Address"), ""},
      {MenuEntry::CopyAudioAddress, _("Copy Audio _Address"), ""},
      {MenuEntry::MediaPlay, _("_Play"), ""},
      {MenuEntry::MediaPause, _("_Pause"), ""},
      {MenuEntry::MediaMute, _("_Mute"), ""},
      {MenuEntry::ToggleMediaControls, _("_Show Controls"), ""},
      {MenuEntry::ToggleMediaLoop, _("_Loop"), ""},
      {MenuEntry::VideoFullscreen, _("_Fullscreen"), ""},
  };
  // The zero-width non-joiner first: Persian words are written with it.
  menu.control_characters = {
      {"\u200C", _("Zero width _non-joiner (ZWNJ)")},
      {"\u200D", _("Zero width _joiner (ZWJ)")},
      {"\u200F", _("_Right-to-left mark (RLM)")},
      {"\u200E", _("_Left-to-right mark (LRM)")},
      {"\u2067", _("Right-to-left _isolate (RLI)")},
      {"\u2066", _("Left-to-right i_solate (LRI)")},
      {"\u2068", _("_First strong isolate (FSI)")},
      {"\u2069", _("_Pop directional isolate (PDI)")},
      {"\u202B", _("Right-to-left _embedding (RLE)")},
      {"\u202A", _("Left-to-right e_mbedding (LRE)")},
      {"\u202E", _("Right-to-left _override (RLO)")},
      {"\u202D", _("Left-to-right o_verride (LRO)")},
      {"\u202C", _("Pop _directional formatting (PDF)")},
  };
  return menu;
}

// Web addresses go to the user's browser.
runtime::BrowserLinks browser_links() {
  return {{"http", "https"}, _("No web browser could be opened"),
          _("To see this page, open its address in a browser yourself:")};
}

// The panel's stopped and unreachable pages live under the asset scheme;
// their Reload and Try again links point at an address that only the
// runtime answers.
runtime::LocalPages local_pages() {
  return {"reload-panel", runtime::LocalPage{"panel-stopped", stopped_page_template()}, unreachable_page()};
}

// Links the user clicks to other sites open in the browser; the product's
// own hosts stay. Addresses for other programs go to the desktop.
runtime::LinksElsewhere links_elsewhere() {
  runtime::LinksElsewhere elsewhere;
  elsewhere.own_domains = {runtime::ascii_lowercase(config::product_domain())};
  elsewhere.to_desktop_handlers = true;
  elsewhere.failed_title = _("No application could open this address");
  elsewhere.failed_hint = _("To use it, open the address in an application yourself:");
  // TRANSLATORS: {{program}} is the name of the application that would open the address.
  elsewhere.question = _("Open this address in {{program}}?");
  elsewhere.question_without_program = _("Open this address in another application?");
  // TRANSLATORS: {{origin}} is the address of the site that asks, such as https://example.com.
  elsewhere.explanation = _("{{origin}} wants to open this address outside the writing panel:");
  elsewhere.unnamed_origin = _("A page inside the writing panel");
  elsewhere.cancel_button = _("_Cancel");
  elsewhere.open_button = _("_Open");
  return elsewhere;
}

// The mouse's back and forward buttons.
std::vector<runtime::ButtonBinding> button_bindings() { return {{8, WindowAction::Back}, {9, WindowAction::Forward}}; }

// `text` with `placeholder` replaced by `value`.
std::string filled(std::string text, std::string_view placeholder, const std::string& value) {
  if (const auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
  return text;
}

// The find bar's texts.
runtime::FindBarTexts find_bar_texts() {
  runtime::FindBarTexts texts;
  texts.placeholder = _("Find in page");
  texts.count = [](unsigned count) {
    // TRANSLATORS: {{count}} is the number of matches of the find bar's text in the page.
    return filled(dngettext(GETTEXT_PACKAGE, "{{count}} match", "{{count}} matches", count), "{{count}}",
                  i18n::number_text(count));
  };
  texts.position = [](unsigned position, unsigned total) {
    // TRANSLATORS: which of the matches of the find bar's text is selected, as in "2 of 4".
    return filled(filled(_("{{position}} of {{total}}"), "{{position}}", i18n::number_text(position)), "{{total}}",
                  i18n::number_text(total));
  };
  texts.no_matches = _("No matches");
  texts.previous_tooltip = _("Previous match (Shift+Enter)");
  texts.next_tooltip = _("Next match (Enter)");
  return texts;
}

// The zoom levels users know from browsers; 1.0 is among them so that
// stepping back always lands on the default. The level is kept for the next
// start, as browsers keep it.
runtime::ZoomSteps zoom_steps() {
  return {{0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0}, 1.0, true};
}

// Downloads are saved where the user says and told about in the window.
runtime::DownloadTexts download_texts() {
  runtime::DownloadTexts texts;
  texts.chooser_title = _("Save Download");
  texts.save_button = _("_Save");
  texts.cancel_button = _("_Cancel");
  // TRANSLATORS: {{name}} is the file's name.
  texts.finished = _("“{{name}}” has been downloaded.");
  texts.open_button = _("_Open");
  texts.show_button = _("Show in _Folder");
  // TRANSLATORS: {{name}} is the file's name.
  texts.failed = _("“{{name}}” could not be downloaded.");
  // TRANSLATORS: {{name}} is the file's name.
  texts.cannot_open = _("No application could open “{{name}}”.");
  return texts;
}

// Told when the website data cannot be kept.
runtime::StorageTexts storage_texts() {
  runtime::StorageTexts texts;
  // TRANSLATORS: {{folder}} is the folder where the application keeps what pages store.
  texts.not_writable = _("What you write cannot be kept: the folder {{folder}} cannot be written to. "
                         "It will be lost when you close the application.");
  // TRANSLATORS: {{folder}} is the folder where the application keeps what pages store.
  texts.full = _("What you write cannot be kept: the disk that holds {{folder}} is full. "
                 "Free some space, or it will be lost when you close the application.");
  return texts;
}

// Offered after the panel or the program ended while text typed into it
// was kept.
runtime::KeptTextTexts kept_text_texts() {
  return {_("Text you typed was kept when the page stopped unexpectedly. It is not put back into the page."),
          _("_Copy"), _("_Show"), _("_Discard"), _("Kept Text")};
}

}  // namespace

std::string already_running_text() {
  i18n::bind_translations();
  return _("Kelto Writing is already running.");
}

std::string application_name() {
  i18n::bind_translations();
  return _("Kelto Writing");
}

runtime::WindowBehaviour main_window_behaviour() {
  // The texts below are looked up now, in the language of the user's locale.
  i18n::bind_translations();
  runtime::WindowBehaviour behaviour;
  behaviour.dialog_title = application_name();
  behaviour.leave_page = leave_page_prompt();
  behaviour.prompts = permission_prompts();
  behaviour.menu = context_menu();
  behaviour.links = browser_links();
  behaviour.elsewhere = links_elsewhere();
  behaviour.pages = local_pages();
  // While the panel cannot be reached: again after 3 s, 6 s, 12 s and so on
  // up to a minute, and at once when the network comes back.
  behaviour.retry = {std::chrono::seconds(3), std::chrono::minutes(1)};
  // Three reloads in any minute, then the stopped page.
  behaviour.crash = {3, std::chrono::minutes(1)};
  behaviour.keys = key_bindings();
  behaviour.buttons = button_bindings();
  behaviour.find = find_bar_texts();
  behaviour.zoom = zoom_steps();
  behaviour.downloads = download_texts();
  behaviour.storage = storage_texts();
  behaviour.kept_text = kept_text_texts();
  return behaviour;
}

runtime::WindowDescription main_window_description(const LaunchSettings& settings, runtime::WindowContent content) {
  runtime::WindowDescription window;
  window.label = std::string(config::kMainWindowLabel);
  window.content = std::move(content);
  window.title = std::string(settings.window_title);
  window.width = 1280;
  window.height = 800;
  window.min_width = 480;
  window.min_height = 360;
  window.maximized = true;
  window.init_scripts.push_back({bridge::desktop_bridge_script()});
  window.behaviour = main_window_behaviour();
  return window;
}

}  // namespace kelto::shell
