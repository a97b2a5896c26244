// The queries run on an image repository's host: the registry query that
// lists its images (a shell script that hands python3 the registry address
// and the login through its environment and prints one JSON line) and the
// listing of the image service's containers. Pure text assembly. Thread-safe,
// no state.
#pragma once

#include <string>
#include <string_view>

namespace tarsen::fellwick {

// The script; it reads the password from the first line of its standard
// input, so the password is never part of the text.
std::string imageRepositoryImagesCommand(std::string_view registry, std::string_view username);

// The command that lists the image service's containers, run in its package
// directory with whichever of the two compose commands the host has.
std::string imageServiceServicesCommand(std::string_view solvane_dir);

// The listing as a repository's record shows it to operators: the directory
// as stored, unquoted, and the first compose command. Never run.
std::string imageServiceServicesDisplayCommand(std::string_view solvane_dir);

}  // namespace tarsen::fellwick
