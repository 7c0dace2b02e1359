// The command's Windows side. The command line and the file system's names
// are UTF-16; the command holds them in UTF-8 (the library's converters) and
// turns every name back into UTF-16 to give it to the system. Standard output
// is untranslated: a list's lines end in LF here as everywhere, so that one
// list checks on every system.
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <io.h>

#include "console.h"
#include "options.h"
#include "platform.h"
#include "system.h"
#include "utf8.h"
#include "whole_file.h"

namespace tth::cli {

namespace {

void append_utf8(std::string* out, char32_t c) {
    if (c < 0x80) {
        *out += static_cast<char>(c);
    } else if (c < 0x800) {
        *out += static_cast<char>(0xC0 | (c >> 6));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out += static_cast<char>(0xE0 | (c >> 12));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (c >> 18));
        *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Units that have no UTF-8 form, the surrogates without their pair, shown as
// <U+XXXX>: '<' and '>' are in no Windows name, so this is no other name.
std::string shown_units(const std::u16string& units) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (is_high(u) && i + 1 < units.size() && is_low(units[i + 1])) {
            append_utf8(&out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (is_high(u) || is_low(u)) {
            char text[16];
            std::snprintf(text, sizeof text, "<U+%04X>", static_cast<unsigned>(u));
            out += text;
        } else {
            append_utf8(&out, u);
        }
    }
    return out;
}

// wchar_t is the UTF-16 unit on Windows.
std::u16string units_of(const std::wstring& wide) { return std::u16string(wide.begin(), wide.end()); }

// Ctrl-C, Ctrl-Break or a closing console leaves no half progress line; the
// system's own handler, next in the chain, then ends the process. It runs on
// a thread of its own, so it only writes.
BOOL WINAPI clear_progress_on_exit(DWORD) {
    // A list or output being written whole is not left half written beside.
    while (whole_file_making()) Sleep(1);
    if (const char* temp = whole_file_pending()) platform::path_remove_utf8(temp);
    if (console_progress_marked()) {
        static const char clear[] = "\r\033[K";
        static_cast<void>(_write(2, clear, sizeof clear - 1));
    }
    return FALSE;
}

}  // namespace

const bool backslash_separates = true;

bool name_usable(const std::string& name) {
    char16_t* wide = nullptr;
    if (utf8toawcs(name.c_str(), &wide) < 0) return false;
    std::free(wide);
    return true;
}

std::filesystem::path system_path(const std::string& name) {
    char16_t* wide = nullptr;
    const int n = utf8toawcs(name.c_str(), &wide);
    if (n < 0) return {};
    std::wstring path(wide, wide + n);
    std::free(wide);
    return std::filesystem::path(std::move(path));
}

bool entry_name(const std::filesystem::path& entry, std::string* name) {
    const std::u16string units = units_of(entry.native());
    char* utf8 = nullptr;
    if (wcstoautf8(units.c_str(), &utf8) < 0) {
        *name = shown_units(units);
        return false;
    }
    *name = utf8;
    std::free(utf8);
    return true;
}

// The walk keeps the separator the user wrote last in the directory's name,
// '\' when there is none; after a drive ("C:") it adds none, which would
// change the name's meaning.
std::string join_path(const std::string& dir, const std::string& entry) {
    const char last = dir.back();
    if (last == '\\' || last == '/' || last == ':') return dir + entry;
    const size_t at = dir.find_last_of("\\/");
    return dir + (at == std::string::npos ? '\\' : dir[at]) + entry;
}

}  // namespace tth::cli

extern "C" int wmain(int argc, wchar_t** argv) {
    using namespace tth;
    platform::fd_set_mode(1, platform::MODE_BINARY);
    SetConsoleCtrlHandler(cli::clear_progress_on_exit, TRUE);
    std::vector<char*> args;
    int status = -1;
    for (int i = 0; i < argc && status < 0; ++i) {
        const std::u16string units = cli::units_of(argv[i]);
        char* arg = nullptr;
        if (wcstoautf8(units.c_str(), &arg) < 0) {
            // Only a name the system gave can be the program's own.
            if (i == 0 && wcstoautf8(u"tthkit", &arg) >= 0) {
                args.push_back(arg);
                continue;
            }
            // A name that cannot be held is no name to go on with: the
            // command line as a whole is refused, before anything is done.
            status = cli::usage_error(cli::usage::argument_utf16, std::to_string(i), cli::shown_units(units));
            break;
        }
        args.push_back(arg);
    }
    if (status < 0) {
        args.push_back(nullptr);
        status = cli::command_main(argc, args.data());
    }
    for (char* arg : args) std::free(arg);
    return status;
}
