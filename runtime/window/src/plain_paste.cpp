// Paste as Plain Text: the clipboard's text, or the text of its markup when
// it offers markup alone (some editors and browsers copy that way), typed
// at the caret. From the keyboard, text goes through the engine's own
// command, so the page sees a paste; markup is read here, turned into the
// text a reader sees in a document of its own (which runs no script and
// loads nothing), and inserted as typed text. From the context menu both
// are inserted as typed text into the document the menu was opened on: the
// engine's command pastes wherever the focus is by then.

#include <exception>
#include <memory>
#include <string>

#include "kelto/runtime/callback_boundary.h"
#include "kelto/runtime/menu_rules.h"
#include "window_features.h"

namespace kelto::runtime {
namespace {

constexpr char kWorld[] = "kelto-plain-paste";
constexpr char kHtmlTarget[] = "text/html";

// Blocks end a line; cells of a row are parted by a tab, as the browsers
// copy a table's text.
constexpr char kInsertTextOf[] = R"JS((html) => {
  'use strict';
  const skipped = new Set(['HEAD', 'SCRIPT', 'STYLE', 'TEMPLATE', 'NOSCRIPT', 'TITLE']);
  const blocks = new Set(['ADDRESS', 'ARTICLE', 'ASIDE', 'BLOCKQUOTE', 'CAPTION', 'DD', 'DIV', 'DL', 'DT',
      'FIELDSET', 'FIGCAPTION', 'FIGURE', 'FOOTER', 'FORM', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'HEADER', 'HR',
      'LI', 'MAIN', 'NAV', 'OL', 'P', 'PRE', 'SECTION', 'TABLE', 'TR', 'UL']);
  let out = '';
  const endLine = () => {
    out = out.replace(/ +$/, '');
    if (out && !out.endsWith('\n')) out += '\n';
  };
  const walk = (node, pre) => {
    for (let child = node.firstChild; child; child = child.nextSibling) {
      if (child.nodeType === Node.TEXT_NODE) {
        let text = pre ? child.data : child.data.replace(/[\t\n\f\r ]+/g, ' ');
        if (!pre && (out === '' || /[\n\t ]$/.test(out))) text = text.replace(/^ /, '');
        out += text;
      } else if (child.nodeType === Node.ELEMENT_NODE && !skipped.has(child.tagName)) {
        if (child.tagName === 'BR') {
          out = out.replace(/ +$/, '') + '\n';
          continue;
        }
        if ((child.tagName === 'TD' || child.tagName === 'TH') && child.previousElementSibling) {
          out = out.replace(/ +$/, '') + '\t';
        }
        const block = blocks.has(child.tagName);
        if (block) endLine();
        walk(child, pre || child.tagName === 'PRE');
        if (block) endLine();
      }
    }
  };
  const parsed = new DOMParser().parseFromString(html, 'text/html');
  if (parsed.body) walk(parsed.body, false);
  const text = out.replace(/\s+$/, '');
  if (text) document.execCommand('insertText', false, text);
})JS";

constexpr char kInsertText[] = "(text) => { if (text) document.execCommand('insertText', false, text); }";

// Where the paste goes: the focused field, or the menu's document.
struct PasteTarget {
  WeakWindow owner;
  std::shared_ptr<const MenuDocument> document;
};

std::string valid_utf8(std::string_view text) {
  GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return valid.get();
}

void insert_text_of(const Window& window, const std::string& html) {
  const std::string body = std::string("(") + kInsertTextOf + ")(html);";
  GCharPtr valid(g_utf8_make_valid(html.c_str(), static_cast<gssize>(html.size())));
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "html", g_variant_new_string(valid.get()));
  webkit_web_view_call_async_javascript_function(window.view, body.c_str(), -1, g_variant_dict_end(&arguments),
                                                 kWorld, nullptr, nullptr, nullptr, nullptr);
}

void on_html(GtkClipboard*, GtkSelectionData* data, gpointer owner) noexcept {
  const std::unique_ptr<PasteTarget> target(static_cast<PasteTarget*>(owner));
  WindowRef window = target->owner.lock();
  const int length = data ? gtk_selection_data_get_length(data) : -1;
  if (!window || length <= 0) return;
  const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
  try {
    const std::string html = clipboard_html(std::string_view(bytes, static_cast<std::size_t>(length)));
    if (target->document) {
      run_in_menu_document(*target->document, kInsertTextOf, valid_utf8(html));
    } else {
      insert_text_of(*window, html);
    }
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
}

void on_text(GtkClipboard*, const char* text, gpointer owner) noexcept {
  const std::unique_ptr<PasteTarget> target(static_cast<PasteTarget*>(owner));
  if (!text || !target->document) return;
  try {
    run_in_menu_document(*target->document, kInsertText, text);
  } catch (const std::exception& e) {
    log_stopped_exception(__func__, e);
  }
}

bool offers(GdkAtom* targets, int count, GdkAtom wanted) {
  for (int i = 0; i < count; ++i) {
    if (targets[i] == wanted) return true;
  }
  return false;
}

void on_targets(GtkClipboard* clipboard, GdkAtom* targets, int count, gpointer owner) noexcept {
  std::unique_ptr<PasteTarget> target(static_cast<PasteTarget*>(owner));
  WindowRef window = target->owner.lock();
  if (!window || !targets) return;
  if (gtk_targets_include_text(targets, count)) {
    if (target->document) {
      gtk_clipboard_request_text(clipboard, on_text, target.release());
    } else {
      webkit_web_view_execute_editing_command(window->view, WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT);
    }
  } else if (const GdkAtom html = gdk_atom_intern_static_string(kHtmlTarget); offers(targets, count, html)) {
    gtk_clipboard_request_contents(clipboard, html, on_html, target.release());
  }
}

void request_targets(const WindowRef& window, std::shared_ptr<const MenuDocument> document) {
  GtkClipboard* clipboard = gtk_widget_get_clipboard(GTK_WIDGET(window->view), GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_targets(clipboard, on_targets, new PasteTarget{window, std::move(document)});
}

}  // namespace

void paste_as_plain_text(const WindowRef& window) { request_targets(window, nullptr); }

void paste_as_plain_text_in(const std::shared_ptr<const MenuDocument>& document) {
  if (WindowRef window = document->owner.lock()) request_targets(window, document);
}

}  // namespace kelto::runtime
