#include "kelto/runtime/languages.h"

#include <algorithm>
#include <cctype>

#include "kelto/runtime/ascii_text.h"

namespace kelto::runtime {
namespace {

bool all_of_class(std::string_view text, int (*is_class)(int)) {
  return std::all_of(text.begin(), text.end(), [&](char c) { return is_class(static_cast<unsigned char>(c)) != 0; });
}

// The scripts that locale modifiers name; any other modifier ("euro",
// "valencia") says nothing a tag can carry.
std::string_view script_of_modifier(std::string_view modifier) {
  if (modifier == "latin") return "Latn";
  if (modifier == "cyrillic") return "Cyrl";
  if (modifier == "devanagari") return "Deva";
  return {};
}

bool is_language(std::string_view text) {
  return text.size() >= 2 && text.size() <= 3 && all_of_class(text, std::isalpha);
}

bool is_region(std::string_view text) {
  return (text.size() == 2 && all_of_class(text, std::isalpha)) || (text.size() == 3 && all_of_class(text, std::isdigit));
}

// "fa" of "fa-IR", "sr" of "sr-Latn-RS".
std::string_view language_of(std::string_view tag) { return tag.substr(0, tag.find('-')); }

bool names_language(std::span<const std::string> tags, std::string_view language) {
  return std::any_of(tags.begin(), tags.end(), [&](const std::string& tag) { return language_of(tag) == language; });
}

}  // namespace

std::string language_tag(std::string_view locale_name) {
  // language[_territory][.codeset][@modifier]
  std::string_view modifier;
  if (auto at = locale_name.find('@'); at != std::string_view::npos) {
    modifier = locale_name.substr(at + 1);
    locale_name = locale_name.substr(0, at);
  }
  if (auto dot = locale_name.find('.'); dot != std::string_view::npos) locale_name = locale_name.substr(0, dot);
  std::string_view language = locale_name;
  std::string_view region;
  if (auto underscore = locale_name.find('_'); underscore != std::string_view::npos) {
    language = locale_name.substr(0, underscore);
    region = locale_name.substr(underscore + 1);
  }
  // "C" and "POSIX" fail here, being one and five letters long.
  if (!is_language(language) || (!region.empty() && !is_region(region))) return {};
  std::string tag = ascii_lowercase(language);
  if (auto script = script_of_modifier(modifier); !script.empty()) tag.append("-").append(script);
  if (!region.empty()) tag.append("-").append(ascii_uppercase(region));
  return tag;
}

std::vector<std::string> preferred_languages(std::string_view message_locale,
                                             std::span<const std::string> locale_names,
                                             std::span<const std::string> fallback,
                                             std::span<const std::string> then) {
  std::vector<std::string> tags;
  if (message_locale != "C" && message_locale != "POSIX") {
    for (const auto& name : locale_names) {
      std::string tag = language_tag(name);
      if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
    }
  }
  if (tags.empty()) tags.assign(fallback.begin(), fallback.end());
  // Whether a tag of `then` is added is decided against the user's own
  // tags, so that "en-US" and "en" come together or not at all.
  const std::size_t users = tags.size();
  for (const auto& tag : then) {
    if (!names_language(std::span(tags).first(users), language_of(tag))) tags.push_back(tag);
  }
  return tags;
}

}  // namespace kelto::runtime
