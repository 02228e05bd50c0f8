#pragma once

// Whether the website data directory takes what the engine writes there.

#include <string>

namespace kelto::runtime {

enum class StorageProblem { None, NotWritable, Full };

// Writes a small nameless file in `directory` and lets it go: a directory
// that is missing or read-only, or a file system without room, shows here
// as it would to the engine's databases.
StorageProblem storage_problem(const std::string& directory);

}  // namespace kelto::runtime
