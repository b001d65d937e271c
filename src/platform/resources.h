// Files that travel inside the program, named ":/assets/…": the built-in
// picture and the window's icon.
#pragma once

#include <optional>
#include <string>

namespace quorvel {

// The bytes of the resource `name`, or nothing when the program holds none of that name.
std::optional<std::string> ProgramResource(const std::string& name);

}  // namespace quorvel
