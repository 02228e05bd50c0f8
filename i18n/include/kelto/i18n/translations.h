#pragma once

// The shell's texts in the user's language. Texts are written in English and
// wrapped in _() (looked up where they are used) or N_() (only marked, for
// tables that are looked up later with _()); po/ holds the translations.

#include <glib/gi18n-lib.h>

#include <string>

namespace kelto::i18n {

// Binds the catalog once per process: the build tree's when the running
// program is inside one, the installed one otherwise. Texts are looked up as
// UTF-8 whatever the locale's own encoding. Later calls do nothing.
void bind_translations();

// Where the catalog of the program at `executable` is: "<build>/locale" when
// it is inside a build tree (kelto/runtime/build_tree.h), the installation's
// locale directory otherwise.
std::string catalog_directory(const std::string& executable);

}  // namespace kelto::i18n
