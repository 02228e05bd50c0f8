#pragma once

// The website data directory belongs to one running program at a time: two
// engines writing one set of databases lose each other's data.

#include <chrono>
#include <string>

namespace kelto::runtime {

enum class DataDirectoryClaim {
  Held,           // this process holds it until it ends
  HeldByAnother,  // another running program holds it
  NotLockable,    // the file system takes no locks; run without one
};

// Takes an advisory lock on `directory` itself (not on a file in it, so a
// directory that cannot be written can still be claimed), waiting up to
// `patience` for a program that is on its way out, as the one that started
// an installer is. The lock goes with the process; no child inherits it.
DataDirectoryClaim claim_data_directory(const std::string& directory, std::chrono::milliseconds patience);

}  // namespace kelto::runtime
