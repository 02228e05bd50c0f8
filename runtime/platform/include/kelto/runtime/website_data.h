#pragma once

// The website data directory belongs to one running program at a time: two
// engines writing one set of databases lose each other's data. And it is
// the user's alone: it holds the cookies of their sessions.

#include <chrono>
#include <string>

namespace kelto::runtime {

enum class DataDirectoryClaim {
  Held,           // this process holds it until it ends
  HeldByAnother,  // another running program holds it
  NotLockable,    // the file system takes no locks; run without one
};

// Takes the rights of others away from `directory` and from each folder of
// the user's directly inside it (group and others lose reading, writing and
// entering), so that what the engine keeps there is the user's alone
// whatever mode an older folder had. Links are not followed.
void keep_data_directory_private(const std::string& directory);

// Takes an advisory lock on the file kLockFileName inside `directory`, a
// file of the user's alone (0600): one that is not (another user's, or one
// others could open and hold) is replaced first, since whoever opened it
// may hold its lock. A directory that cannot be written is claimed on
// itself instead; keep_data_directory_private() has shut others out of it.
// Waits up to `patience` for a program that is on its way out, as the one
// that started an installer is. The lock goes with the process; no child
// inherits it.
DataDirectoryClaim claim_data_directory(const std::string& directory, std::chrono::milliseconds patience);

inline constexpr const char* kLockFileName = "lock";

}  // namespace kelto::runtime
