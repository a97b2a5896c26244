// The registry query that lists an image repository's images: a shell script
// run on the repository's host that hands python3 the registry address and
// the login through its environment and prints one JSON line. Pure text
// assembly. Thread-safe, no state.
#pragma once

#include <string>
#include <string_view>

namespace tarsen::fellwick {

// The script; it reads the password from the first line of its standard
// input, so the password is never part of the text.
std::string imageRepositoryImagesCommand(std::string_view registry, std::string_view username);

}  // namespace tarsen::fellwick
