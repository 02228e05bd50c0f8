#include "kelto/runtime/call_router.h"

#include <cstring>
#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "kelto/page_texts.h"
#include "kelto/runtime/gobject_ptr.h"
#include "kelto/runtime/json_text.h"
#include "kelto/runtime/page_origin.h"
#include "kelto/runtime/protocol.h"

namespace kelto::runtime {
namespace {

// Deeper than any real page call nests, shallow enough that no reader can
// run out of stack.
constexpr std::size_t kMaxArgumentDepth = 64;

nlohmann::json parse_json_text(const char* json_text) {
  auto value = nlohmann::json::parse(json_text, nullptr, false);
  if (!value.is_discarded()) return value;
  value = nlohmann::json::parse(replace_lone_surrogate_escapes(json_text), nullptr, false);
  // The page-side API always sends JSON.stringify's output; anything else has
  // no members.
  return value.is_discarded() ? nlohmann::json() : value;
}

std::vector<std::string> ancestor_origins(GVariant* array) {
  std::vector<std::string> origins;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const char* origin = nullptr;
  while (g_variant_iter_next(&iter, "&s", &origin)) origins.emplace_back(origin);
  return origins;
}

bool same_origins(const std::vector<std::string>& origins, GVariant* array) {
  const gsize count = g_variant_n_children(array);
  if (count != origins.size()) return false;
  for (gsize i = 0; i < count; ++i) {
    GVariantPtr origin(g_variant_get_child_value(array, i));
    if (origins[i] != g_variant_get_string(origin.get(), nullptr)) return false;
  }
  return true;
}

std::string_view byte_string(GVariant* bytes) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
  return data ? std::string_view(data, size) : std::string_view();
}

// The arguments object. Its large string members stay in the message's own
// memory: a chunk of an installer is copied neither here nor later.
Payload parse_arguments(const char* json_text, GVariantPtr large) {
  nlohmann::json value = parse_json_text(json_text);
  if (!value.is_object() || g_variant_n_children(large.get()) == 0) return Payload(std::move(value));
  std::vector<LargeString> views;
  GVariantIter iter;
  g_variant_iter_init(&iter, large.get());
  GVariant* raw_name = nullptr;
  GVariant* raw_text = nullptr;
  while (g_variant_iter_next(&iter, "(@ay@ay)", &raw_name, &raw_text)) {
    GVariantPtr name_bytes(raw_name);
    GVariantPtr text_bytes(raw_text);
    std::string name(byte_string(name_bytes.get()));
    const std::string_view text = byte_string(text_bytes.get());
    if (g_utf8_validate_len(text.data(), text.size(), nullptr)) {
      views.push_back(LargeString{std::move(name), text});
    } else {
      GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
      value[name] = std::string(valid.get());
    }
  }
  std::shared_ptr<const void> owner(std::shared_ptr<GVariant>(large.release(), FreeWith<g_variant_unref>()));
  return Payload(std::move(value), std::move(views), std::move(owner));
}

// The calls of a page come from the same document again and again; working
// its chain out costs more than the rest of the check, so the last one is
// kept, and found again without copying what the call says.
// (Page calls are all taken on the main thread.)
const std::vector<PageOrigin>& calling_chain_of(const char* document_url, const char* document_origin,
                                                GVariant* ancestors) {
  struct Last {
    std::string url, origin;
    std::vector<std::string> ancestors;
    std::vector<PageOrigin> chain;
  };
  static Last last;
  if (last.chain.empty() || last.url != document_url || last.origin != document_origin ||
      !same_origins(last.ancestors, ancestors)) {
    last.ancestors = ancestor_origins(ancestors);
    last.chain = calling_chain(document_url, document_origin, last.ancestors);
    last.url = document_url;
    last.origin = document_origin;
  }
  return last.chain;
}

// A child of the call's message, by its place there.
GVariantPtr part(GVariant* params, protocol::InvokePart place) {
  return GVariantPtr(g_variant_get_child_value(params, place));
}

// One call from a page, answered exactly once.
void take_page_call(const PageCallRoute& route, WebKitUserMessage* message) {
  GObjectPtr<WebKitUserMessage> held = GObjectPtr<WebKitUserMessage>::ref(message);
  Reply reply([held](bool succeeded, std::string json_text) {
    GVariant* parts[] = {g_variant_new_boolean(succeeded), g_variant_new_string(json_text.c_str())};
    GVariant* params = g_variant_new_tuple(parts, G_N_ELEMENTS(parts));
    webkit_user_message_send_reply(held.get(), webkit_user_message_new(protocol::kReplyMessage, params));
  });

  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::kInvokeFormat))) {
    reply.reject_text(page_texts::kMalformedCall);
    return;
  }
  GVariantPtr command_bytes = part(params, protocol::kCommandPart);
  GVariantPtr url = part(params, protocol::kUrlPart);
  GVariantPtr origin = part(params, protocol::kOriginPart);
  GVariantPtr ancestors = part(params, protocol::kAncestorsPart);
  GVariantPtr is_bytes_value = part(params, protocol::kIsBytesPart);
  GVariantPtr json = part(params, protocol::kJsonPart);
  GVariantPtr large = part(params, protocol::kLargePart);
  GVariantPtr body = part(params, protocol::kBodyPart);
  const char* document_url = g_variant_get_string(url.get(), nullptr);
  const char* document_origin = g_variant_get_string(origin.get(), nullptr);
  const bool is_bytes = g_variant_get_boolean(is_bytes_value.get());
  const char* json_text = g_variant_get_string(json.get(), nullptr);
  // Exactly as the page wrote it, U+0000 included, so that no name can pass
  // for a shorter one.
  const std::string_view command = byte_string(command_bytes.get());

  // The check comes before anything else happens to the call, and holds
  // for the calling document and every document it is framed in.
  if (!is_permitted(*route.access, command, route.label, route.label,
                    calling_chain_of(document_url, document_origin, ancestors.get()))) {
    reply.reject_text(refusal_text(command));
    return;
  }
  // Readers recurse over nested values; refuse deep ones before any does.
  if (!is_bytes && nests_deeper_than(json_text, kMaxArgumentDepth)) {
    reply.reject_text(page_texts::nested_too_deep(command, kMaxArgumentDepth));
    return;
  }

  try {
    std::optional<Payload> payload;
    if (is_bytes) {
      const std::string_view data = byte_string(body.get());
      payload.emplace(Bytes(data.begin(), data.end()));
    } else {
      payload.emplace(parse_arguments(json_text, std::move(large)));
    }
    if (!route.answer(command, *payload, reply)) reply.reject_text(page_texts::not_found(command));
  } catch (const std::exception& e) {
    reply.reject_text(e.what());
  } catch (...) {
    reply.reject_text(page_texts::kCommandFailed);
  }
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) noexcept {
  if (std::strcmp(webkit_user_message_get_name(message), protocol::kInvokeMessage) != 0) return FALSE;
  take_page_call(*static_cast<const PageCallRoute*>(data), message);
  return TRUE;
}

}  // namespace

void route_page_calls(WebKitWebView* view, PageCallRoute route) {
  // The route goes with the view.
  g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_user_message), new PageCallRoute(std::move(route)),
                        [](gpointer data, GClosure*) { delete static_cast<PageCallRoute*>(data); }, GConnectFlags(0));
}

}  // namespace kelto::runtime
