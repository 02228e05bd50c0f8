#pragma once

// A program that runs from a CMake build tree uses what was built with it
// (its catalogs, its web process extension) rather than what a package
// installed. The tree is recognised by CMake's cache at its top, not by a
// path compiled in, so the installed program names no build directory.

#include <optional>
#include <string>

namespace kelto::runtime {

// The running program's path, or "" when the system does not tell.
std::string running_executable();

// The top of the build tree that holds `executable`: the nearest directory
// above it with a CMakeCache.txt. Nothing for a program outside one.
std::optional<std::string> build_tree_of(const std::string& executable);

}  // namespace kelto::runtime
