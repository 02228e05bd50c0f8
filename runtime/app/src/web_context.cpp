/*
 * Takes the application's data directory for this process and then builds the engine's web context
 * on top of it. take_website_data prepares the directory, holds it and binds the socket in that
 * order, and stops at the first step that yields a line to leave with. create_web_context uses the
 * same directory for site data, cache, cookies and spelling, and reports through a callback once
 * the sandbox choice is made.
 */
#include "web_context.h"

#include <chrono>
#include <clocale>
#include <utility>

#include "kelto/runtime/asset_serving.h"
#include "kelto/runtime/environment.h"
#include "kelto/runtime/instance_socket.h"
#include "kelto/runtime/languages.h"
#include "kelto/runtime/sandbox.h"
#include "kelto/runtime/spelling.h"

namespace kelto::runtime {
namespace {

// The engine would pass the locale's names on as they are, "C" included.
void offer_languages(WebKitWebContext* context, const std::vector<std::string>& fallback,
                     const std::vector<std::string>& then) {
  std::vector<std::string> names;
  for (const gchar* const* name = g_get_language_names(); *name; ++name) names.emplace_back(*name);
  const char* message_locale = std::setlocale(LC_MESSAGES, nullptr);
  const std::vector<std::string> tags = preferred_languages(message_locale ? message_locale : "C", names, fallback, then);
  // With no tags the call is skipped, so the engine keeps the languages it already has.
  if (tags.empty()) return;
  // The list borrows pointers into the strings of `tags`, so `tags` must stay unchanged until the
  // engine call returns; the null at the end marks its length.
  std::vector<const gchar*> list;
  for (const auto& tag : tags) list.push_back(tag.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());
}

// How long a second launch waits for the first to say it has shown itself.
constexpr std::chrono::milliseconds kPatienceWithHolder{2000};

}  // namespace

WebsiteDataTaken take_website_data(const std::string& identifier, const std::string& already_running,
                                   const std::string& data_dir) {
  WebsiteDataTaken taken;
  if (auto prepared = prepare_data_directory(identifier); !prepared) {
    taken.leaving_line = prepared.error();
    taken.leaving_status = 1;
    return taken;
  }
  // A line from here keeps leaving_status at 0, unlike the 1 set when the directory could not be
  // prepared.
  taken.leaving_line = hold_data_directory(data_dir, already_running,
                                           [&] { return ask_holder_to_present(data_dir, kPatienceWithHolder); });
  // Only a launch that holds the directory binds; one that is leaving returns a null socket.
  if (!taken.leaving_line) taken.socket = bind_instance_socket(data_dir);
  return taken;
}

GObjectPtr<WebKitWebContext> create_web_context(const AppConfig& config, const std::string& data_dir,
                                                const std::string& extension_directory,
                                                const std::string& dictionary_directory,
                                                const SandboxProbePlaces& sandbox_places,
                                                std::function<void()> sandbox_decided) {
  GObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", data_dir.c_str(), nullptr));
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  // Without a persistent store the 4.1 API keeps cookies in memory only.
  const std::string cookies = data_dir + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context.get()),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  webkit_web_context_set_web_extensions_directory(context.get(), extension_directory.c_str());
  // The choice itself is dropped and the caller learns only that it was made. The callback must
  // not be empty, since calling an empty std::function throws.
  use_sandbox_when_possible(context.get(), extension_directory, sandbox_places,
                            [decided = std::move(sandbox_decided)](const SandboxChoice&) { decided(); });
  serve_assets(context.get(), config.asset_resource_prefix);
  offer_languages(context.get(), config.fallback_languages, config.then_languages);
  enable_spell_checking(context.get(), config.spelling_languages, data_dir + "/spelling", dictionary_directory);
  return context;
}

}  // namespace kelto::runtime
