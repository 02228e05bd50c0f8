#pragma once

// What a window is opened from: its content, its size, the scripts its pages
// get and its behaviour (window_behaviour.h). Plain data; no WebKit or GTK
// type appears here.

#include <string>
#include <utility>
#include <vector>

#include "kelto/runtime/window_behaviour.h"

namespace kelto::runtime {

// A script each document of the window's top frame runs before its own;
// frames inside it never get it.
struct InitScript {
  std::string source;
};

// What a window shows.
struct WindowContent {
  enum class Kind { External, AppPage, Html };
  Kind kind = Kind::AppPage;
  std::string address;   // URL for External, asset path for AppPage, base URI for Html
  std::string html;      // Html only: in-memory document (the test seam)

  static WindowContent external(std::string url) { return {Kind::External, std::move(url), {}}; }
  static WindowContent app_page(std::string path) { return {Kind::AppPage, std::move(path), {}}; }
  static WindowContent in_memory(std::string html, std::string base_uri) {
    return {Kind::Html, std::move(base_uri), std::move(html)};
  }
};

struct WindowDescription {
  std::string label;
  WindowContent content;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool maximized = false;
  std::vector<InitScript> init_scripts;
  WindowBehaviour behaviour;
};

}  // namespace kelto::runtime
