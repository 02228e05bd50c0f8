#pragma once

// The desktop's light or dark preference, followed live: the settings
// portal's "color-scheme" of "org.freedesktop.appearance", or, without a
// portal that knows it, GNOME's "color-scheme" setting. It reaches the
// toolkit as its dark-theme preference, which the engine passes on to pages
// as prefers-color-scheme.

#include <glib.h>

#include <string_view>

namespace kelto::runtime {

enum class ColorScheme { NoPreference, Dark, Light };

// The portal's value (an unsigned 32-bit number, also wrapped in variants as
// the older Read gives it): 1 dark, 2 light, anything else no preference.
ColorScheme portal_color_scheme(GVariant* value);
// GNOME's setting: "prefer-dark", "prefer-light" or "default".
ColorScheme gnome_color_scheme(std::string_view value);
// The toolkit's preference for a scheme; without one, what it was before
// the desktop was asked (the user's own GTK settings).
bool prefers_dark(ColorScheme scheme, bool toolkit_default);

// Starts following the desktop's preference; later calls do nothing. Needs
// the toolkit initialised.
void follow_desktop_color_scheme();

}  // namespace kelto::runtime
