// What the desktop's settings say, as a colour scheme: plain functions of
// the values, without the toolkit (color_scheme.cpp follows them live).

#include "kelto/runtime/color_scheme.h"

#include "kelto/runtime/gobject_ptr.h"

namespace kelto::runtime {

// Turns a portal value or GNOME's string into a scheme, and a scheme into a yes or no for dark; a
// null, mistyped or unknown value becomes NoPreference, which leaves the toolkit's default in
// force.
ColorScheme portal_color_scheme(GVariant* value) {
  GVariantPtr inner(value ? g_variant_ref(value) : nullptr);
  // A signalled value comes here already unwrapped, a call's answer still inside a variant, so
  // layers are peeled until something else is left.
  while (inner && g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_VARIANT)) {
    inner.reset(g_variant_get_variant(inner.get()));
  }
  if (!inner || !g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32)) return ColorScheme::NoPreference;
  switch (g_variant_get_uint32(inner.get())) {
    case 1:
      return ColorScheme::Dark;
    case 2:
      return ColorScheme::Light;
    default:
      return ColorScheme::NoPreference;
  }
}

ColorScheme gnome_color_scheme(std::string_view value) {
  if (value == "prefer-dark") return ColorScheme::Dark;
  if (value == "prefer-light") return ColorScheme::Light;
  return ColorScheme::NoPreference;
}

bool prefers_dark(ColorScheme scheme, bool toolkit_default) {
  switch (scheme) {
    case ColorScheme::Dark:
      return true;
    case ColorScheme::Light:
      return false;
    case ColorScheme::NoPreference:
      break;
  }
  // NoPreference ends here: with toolkit_default true the answer is true.
  return toolkit_default;
}

}  // namespace kelto::runtime
