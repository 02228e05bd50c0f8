// A right click on a word is on that word, up to the edge of its last
// letter. The engine puts the caret at the boundary nearest the pointer and
// offers the spelling entries of the word at the caret; on the trailing half
// of a word's last letter that boundary is the word's end, where it takes the
// text after the word instead. There the caret is moved before that letter
// for the menu, and given back once the menu turns out to have no spelling
// entries (or the page kept the menu from showing), so that Paste still
// goes where the engine put the caret.
//
// It runs in a world of its own in the top document, on the engine's caret
// and the text alone: the page sees the caret move and nothing else of it.

#include "window_features.h"

namespace kelto::runtime {
namespace {

constexpr char kWorld[] = "kelto-word-under-pointer";

constexpr char kScript[] = R"JS((() => {
  'use strict';
  if (typeof giveCaretBack === 'function') return;
  // The engine's word and letter boundaries come from the same rules.
  const words = new Intl.Segmenter(undefined, {granularity: 'word'});
  const letters = new Intl.Segmenter(undefined, {granularity: 'grapheme'});
  // Fields whose caret can be set, and which the engine checks.
  const typed = new Set(['text', 'search', 'url', 'tel']);
  // More text on each side of a caret than any word needs.
  const reach = 64;

  // Where the last letter of the word that ends at `end` of `text` starts,
  // or -1 when no word ends there.
  const lastLetterBefore = (text, end) => {
    if (end <= 0) return -1;
    const from = Math.max(0, end - reach);
    const around = text.slice(from, end + reach);
    const word = words.segment(around).containing(end - 1 - from);
    if (!word || !word.isWordLike || word.index + word.segment.length !== end - from) return -1;
    return from + word.index + letters.segment(word.segment).containing(word.segment.length - 1).index;
  };

  const inside = (rects, x, y) =>
      Array.from(rects).some((r) => x >= r.left && x <= r.right && y >= r.top && y <= r.bottom);

  const isTextField = (node) => node instanceof HTMLTextAreaElement ||
      (node instanceof HTMLInputElement && typed.has(node.type));

  // The caret as moved for the menu, until it is given back.
  let moved = null;

  // In a text field the engine's caret at a word's end, with more of the
  // line after it, is at most half a letter from the pointer: the pointer is
  // on the word's last letter or on the first half of what follows it. At
  // the end of the text the engine takes the word before the caret itself,
  // and after a line's end the pointer may be anywhere.
  const moveInto = (field) => {
    if (field.readOnly || field.disabled || !field.matches(':focus')) return null;
    const end = field.selectionStart;
    if (end !== field.selectionEnd || /^[\n\r]?$/.test(field.value.charAt(end))) return null;
    const start = lastLetterBefore(field.value, end);
    if (start < 0) return null;
    field.setSelectionRange(start, start);
    return {
      still: () => field.selectionStart === start && field.selectionEnd === start && field.matches(':focus'),
      back: () => field.setSelectionRange(end, end),
    };
  };

  // In editable content the letter's own box tells.
  const moveIntoContent = (x, y) => {
    const selection = getSelection();
    const node = selection.focusNode;
    if (!selection.isCollapsed || !node || node.nodeType !== Node.TEXT_NODE) return null;
    if (!node.parentElement || !node.parentElement.isContentEditable) return null;
    const end = selection.focusOffset;
    const start = lastLetterBefore(node.data, end);
    if (start < 0) return null;
    const range = document.createRange();
    range.setStart(node, start);
    range.setEnd(node, end);
    if (!inside(range.getClientRects(), x, y)) return null;
    selection.collapse(node, start);
    return {
      still: () => selection.isCollapsed && selection.focusNode === node && selection.focusOffset === start,
      back: () => selection.collapse(node, end),
    };
  };

  // Only a menu of the mouse, whose press has put the caret under the
  // pointer: the press comes first, and the page let the engine act on it.
  let press = null;
  addEventListener('mousedown', (event) => { press = event.isTrusted && event.button === 2 ? event : null; }, true);

  addEventListener('contextmenu', (event) => {
    moved = null;
    const pressed = press;
    press = null;
    if (!pressed || !event.isTrusted || pressed.defaultPrevented || pressed.clientX !== event.clientX ||
        pressed.clientY !== event.clientY) {
      return;
    }
    const target = event.composedPath()[0];
    try {
      moved = isTextField(target) ? moveInto(target) : moveIntoContent(event.clientX, event.clientY);
    } catch (e) {
      moved = null;
    }
    // A menu the page keeps from showing is not built.
    if (moved) setTimeout(() => { if (event.defaultPrevented) giveCaretBack(); });
  }, true);

  // Called when the menu has no spelling entries.
  globalThis.giveCaretBack = () => {
    const caret = moved;
    moved = null;
    if (caret && caret.still()) caret.back();
  };
})();)JS";

}  // namespace

void install_word_under_pointer(const WindowRef& window) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(window->view);
  Owned<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new_for_world(
      kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr,
      nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

void give_caret_back(const Window& window) {
  webkit_web_view_evaluate_javascript(window.view, "typeof giveCaretBack === 'function' && giveCaretBack()", -1,
                                      kWorld, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace kelto::runtime
