// The window's icon as the desktop reads it: _NET_WM_ICON on the X window,
// which carries one picture per size.

#include <set>
#include <utility>

#include "fixture.h"

namespace kelto::testing {
namespace {

using Size = std::pair<long, long>;

// The sizes of the pictures in the window's _NET_WM_ICON: width, height,
// then width * height pixels, for each picture in turn. The length asked
// for is in bytes, and more than the property can hold.
std::set<Size> icon_sizes(GdkWindow* window) {
  GdkAtom type = GDK_NONE;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  std::set<Size> sizes;
  if (!gdk_property_get(window, gdk_atom_intern_static_string("_NET_WM_ICON"),
                        gdk_atom_intern_static_string("CARDINAL"), 0, 16 * 1024 * 1024, FALSE, &type, &format, &length,
                        &data)) {
    return sizes;
  }
  // Format 32 comes as longs, whatever their size.
  const auto* values = reinterpret_cast<const long*>(data);
  const std::size_t count = static_cast<std::size_t>(length) / sizeof(long);
  for (std::size_t at = 0; format == 32 && at + 2 <= count;) {
    const long width = values[at];
    const long height = values[at + 1];
    if (width <= 0 || height <= 0) break;
    sizes.insert({width, height});
    at += 2 + static_cast<std::size_t>(width * height);
  }
  g_free(data);
  return sizes;
}

class WindowIcon : public ShellTest {};

TEST_F(WindowIcon, CarriesEveryInstalledSize) {
  start_shell("<!doctype html><p>panel</p>");
  ASSERT_TRUE(wait_for_load());
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(this->window()));
  ASSERT_NE(window, nullptr);
  std::set<Size> sizes;
  EXPECT_TRUE(wait_until([&] { return !(sizes = icon_sizes(window)).empty(); }));
  // The hicolor sizes the package installs, but for the 512 pixel one,
  // which is more than the toolkit puts on an X window.
  EXPECT_EQ(sizes, (std::set<Size>{{32, 32}, {128, 128}, {256, 256}}));
}

}  // namespace
}  // namespace kelto::testing
