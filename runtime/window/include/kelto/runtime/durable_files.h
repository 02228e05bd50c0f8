#pragma once

// Files the application keeps for the user (the kept text, the zoom level):
// written whole through a new file that is flushed to the disk and renamed
// over the old one, so that neither a crash nor a power cut leaves half a
// file; one that is damaged anyway is set aside, and the start goes on.

#include <string>
#include <string_view>

namespace kelto::runtime {

// Writes `text` as the file at `path`, readable by the user alone, with its
// folder made when missing. False, with one log line saying why, when it
// could not.
bool write_durably(const std::string& path, std::string_view text, const char* what);

// Moves a damaged file out of the way ("<path>.damaged", replacing an older
// one), with one log line naming `what` it held.
void set_aside_damaged(const std::string& path, const char* what);

}  // namespace kelto::runtime
