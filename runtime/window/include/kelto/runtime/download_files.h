#pragma once

// The display-free half of downloads: where the chooser proposes to save,
// the name it proposes, and the files on disk. The engine writes only to a
// partial file of ours beside the chosen name; the chosen name is filled
// once the whole file is there, so an existing file is never touched while
// the download runs and is replaced only when the user confirmed that.

#include <string>
#include <string_view>

#include "kelto/runtime/result.h"

namespace kelto::runtime {

// The user's download folder, or the home folder when there is none (the
// special-folder lookup gives null or an empty path then).
std::string proposed_folder(const char* download_folder, const char* home_folder);

// The server's suggested name made fit to propose as one file name: no
// folders, no control characters, no leading dots or blanks (a hidden file
// is easily lost), at most 255 bytes with its extension kept. Nothing left
// gives `fallback`.
std::string proposed_file_name(std::string_view suggested, std::string_view fallback = "download");

// The hidden partial file beside `name` that the engine writes, told apart
// by `token`; within 255 bytes however long the name is.
std::string partial_file_name(std::string_view name, std::string_view token);

// Creates a new, empty partial file in the folder of `chosen`, never one
// that exists, and gives its path.
Result<std::string> reserve_partial_file(const std::string& chosen);

// Gives the finished partial file the chosen name. An existing file there
// is replaced (at once, never left half written) only when `may_replace`;
// otherwise the partial file stays where it is and this fails.
Result<Unit> move_into_place(const std::string& partial, const std::string& chosen, bool may_replace);

}  // namespace kelto::runtime
