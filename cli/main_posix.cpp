// The command's POSIX side: names are bytes, given to the system as they are.
#include "system.h"

namespace tth::cli {

bool name_usable(const std::string&) { return true; }

std::filesystem::path system_path(const std::string& name) { return std::filesystem::path(name); }

bool entry_name(const std::filesystem::path& entry, std::string* name) {
    *name = entry.native();
    return true;
}

std::string join_path(const std::string& dir, const std::string& entry) {
    return dir.back() == '/' ? dir + entry : dir + "/" + entry;
}

}  // namespace tth::cli

int main(int argc, char** argv) { return tth::cli::command_main(argc, argv); }
