// Runs a report program in a fresh scratch directory and checks what it did
// against the golden report, as amended by an expectation file:
//
//   line <text>      the expected line for the suite that <text> starts with
//                    ("+ base32_test: F......"); the summary follows from the marks
//   stderr <regex>   some line of standard error matches (ECMAScript, searched)
//   stderr-count <n> standard error has exactly n lines
//   exit <n>         the exit status (default: 1 when any mark is "F", else 0)
//
// Without stderr lines, standard error must be empty. Several --expect files
// add up: a mark is "F" when any of them says so, every stderr pattern must
// match, and the stderr counts are summed (a file with neither counts 0).
// Afterwards no "tempfile.bin" may be left, or, with --tempfile-preexists, the
// file planted before the run must be unchanged.
//
// On Windows the program's streams are in text mode, so its lines end in
// CR LF there; the expected report is compared with those line ends.
//
// A program for another machine runs under the emulator, one word per
// --emulator=WORD (qemu-user: report_check runs under it, its children would
// not).
//
// usage: report_check --exe PATH --golden PATH --dir PATH [--expect PATH]...
//                     [--tempfile-preexists] [--arg TEXT]... [--emulator=WORD]...
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

#if defined(_WIN32)
constexpr const char* line_end = "\r\n";

// cmd.exe: names in double quotes (they cannot hold one), and the whole line
// quoted once more, because cmd /c drops the first and the last quote.
std::string quote(const std::string& s) { return "\"" + s + "\""; }
std::string shell_line(const std::string& command) { return "\"" + command + " <NUL\""; }

// std::system gives the exit status itself, or -1 when nothing ran.
bool exited(int status) { return status != -1; }
int exit_status(int status) { return status; }
#else
constexpr const char* line_end = "\n";

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}
std::string shell_line(const std::string& command) { return command + " </dev/null"; }

bool exited(int status) { return status != -1 && WIFEXITED(status); }
int exit_status(int status) { return WEXITSTATUS(status); }
#endif

// The lines of a text-mode stream, without the CR of a CR LF line end.
std::vector<std::string> read_text_lines(const fs::path& path) {
    std::vector<std::string> lines = read_lines(path);
    if (std::string(line_end) == "\r\n")
        for (std::string& line : lines)
            if (!line.empty() && line.back() == '\r') line.pop_back();
    return lines;
}

struct expectation {
    std::vector<std::string> lines;
    std::vector<std::string> stderr_patterns;
    long stderr_count = 0;    // summed over the files
    bool count_open = false;  // some file has stderr patterns but no count
    long exit_status = -1;
};

bool parse_expect(const fs::path& path, expectation& e) {
    bool has_stderr = false;
    long count = -1;
    for (const std::string& line : read_lines(path)) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "line") e.lines.push_back(value);
        else if (key == "stderr") e.stderr_patterns.push_back(value), has_stderr = true;
        else if (key == "stderr-count") count = std::stol(value);
        else if (key == "exit") e.exit_status = std::stol(value);
        else {
            std::cerr << path << ": unknown directive: " << line << "\n";
            return false;
        }
    }
    // Counts add up; one file that leaves its count open leaves the total open.
    if (count < 0 && has_stderr) e.count_open = true;
    else if (count > 0) e.stderr_count += count;
    return true;
}

bool is_mark_line(const std::string& line) { return line.rfind("+ ", 0) == 0 && line.find(": ") != std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
    std::string exe, golden, dir;
    std::vector<std::string> expect_paths;
    bool plant_tempfile = false;
    std::vector<std::string> args, emulator;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tempfile-preexists") plant_tempfile = true;
        else if (i + 1 < argc && a == "--exe") exe = argv[++i];
        else if (i + 1 < argc && a == "--golden") golden = argv[++i];
        else if (i + 1 < argc && a == "--dir") dir = argv[++i];
        else if (i + 1 < argc && a == "--expect") expect_paths.push_back(argv[++i]);
        else if (i + 1 < argc && a == "--arg") args.push_back(argv[++i]);
        else if (a.rfind("--emulator=", 0) == 0) emulator.push_back(a.substr(11));
        else {
            std::cerr << "report_check: bad argument " << a << "\n";
            return 2;
        }
    }
    if (exe.empty() || golden.empty() || dir.empty()) {
        std::cerr << "report_check: --exe, --golden and --dir are required\n";
        return 2;
    }
    expectation e;
    for (const std::string& path : expect_paths)
        if (!parse_expect(path, e)) return 2;

    // The expected report: golden lines, amended mark lines, recounted summary.
    std::vector<std::string> expected = read_lines(golden);
    for (const std::string& line : e.lines) {
        const std::string prefix = line.substr(0, line.find(": ") + 2);
        bool found = false;
        for (std::string& g : expected) {
            if (g.rfind(prefix, 0) != 0) continue;
            if (g.size() != line.size()) {
                std::cerr << "report_check: \"" << line << "\" has another number of marks than \"" << g << "\"\n";
                return 2;
            }
            for (size_t i = prefix.size(); i < g.size(); ++i)
                if (line[i] == 'F') g[i] = 'F';
            found = true;
        }
        if (!found) {
            std::cerr << "report_check: no golden line starts with \"" << prefix << "\"\n";
            return 2;
        }
    }
    unsigned ok = 0, failed = 0;
    for (const std::string& g : expected)
        if (is_mark_line(g))
            for (char c : g.substr(g.find(": ") + 2)) (c == '.' ? ok : failed) += 1;
    for (std::string& g : expected)
        if (g.rfind("  Tests completed: ", 0) == 0)
            g = "  Tests completed: " + std::to_string(ok) + " succeeded, " + std::to_string(failed) + " failed";
    const long want_exit = e.exit_status >= 0 ? e.exit_status : (failed != 0 ? 1 : 0);

    const fs::path root = fs::absolute(dir);
    const fs::path work = root / "cwd";
    fs::remove_all(root);
    fs::create_directories(work);
    const std::string planted = "a user's own file: \r\n\x1a\x00 must survive"s;
    if (plant_tempfile) std::ofstream(work / "tempfile.bin", std::ios::binary) << planted;

    std::string command;
    for (const std::string& word : emulator) command += quote(word) + " ";
    command += quote(fs::absolute(exe).make_preferred().string());
    for (const std::string& a : args) command += " " + quote(a);
    command += " >" + quote((root / "stdout.txt").make_preferred().string()) + " 2>" +
               quote((root / "stderr.txt").make_preferred().string());
    fs::current_path(work);
    const int status = std::system(shell_line(command).c_str());
    bool good = true;
    auto fail = [&](const std::string& why) {
        std::cerr << "FAIL: " << why << "\n";
        good = false;
    };

    if (!exited(status)) fail("the program did not exit normally (status " + std::to_string(status) + ")");
    else if (exit_status(status) != want_exit)
        fail("exit status " + std::to_string(exit_status(status)) + ", expected " + std::to_string(want_exit));

    std::string want_stdout;
    for (const std::string& g : expected) want_stdout += g + line_end;
    const std::string got_stdout = read_file(root / "stdout.txt");
    if (got_stdout != want_stdout) fail("standard output differs.\n--- expected\n" + want_stdout + "--- got\n" + got_stdout + "---");

    const std::vector<std::string> err = read_text_lines(root / "stderr.txt");
    if (!e.count_open && static_cast<long>(err.size()) != e.stderr_count)
        fail("standard error has " + std::to_string(err.size()) + " lines, expected " + std::to_string(e.stderr_count));
    for (const std::string& pattern : e.stderr_patterns) {
        const std::regex re(pattern);
        bool matched = false;
        for (const std::string& line : err) matched = matched || std::regex_search(line, re);
        if (!matched) fail("no line of standard error matches: " + pattern);
    }
    if (!good) std::cerr << "--- standard error\n" << read_file(root / "stderr.txt") << "---\n";

    const fs::path tempfile = work / "tempfile.bin";
    if (plant_tempfile) {
        if (!fs::exists(tempfile) || read_file(tempfile) != planted) fail("the planted tempfile.bin was changed or removed");
    } else if (fs::exists(tempfile)) {
        fail("tempfile.bin was left behind");
    }
    if (good) std::cout << "report as expected (" << ok << " passed, " << failed << " failed)\n";
    return good ? 0 : 1;
}
