// The command's system side, one file a system (main_posix.cpp,
// main_win32.cpp): main, and names as the file system takes them. The command
// holds names in UTF-8 on Windows, as bytes on POSIX.
#pragma once

#include <filesystem>
#include <string>

namespace tth::cli {

// The command once its arguments are in the form it holds names in.
int command_main(int argc, char** argv);

// Whether '\' separates directories and so is in no name (Windows): list
// lines and reports then write it as it is.
extern const bool backslash_separates;

// Whether the file system can be given name (on Windows: valid UTF-8). From
// one thread only: it may set the library's error state.
bool name_usable(const std::string& name);

// The file system's path for a usable name.
std::filesystem::path system_path(const std::string& name);

// A directory entry's name as the command holds it: true; or false with
// *name its shown form, what has no UTF-8 form escaped.
bool entry_name(const std::filesystem::path& entry, std::string* name);

// A directory as the user named it joined with the name of one of its
// entries.
std::string join_path(const std::string& dir, const std::string& entry);

}  // namespace tth::cli
