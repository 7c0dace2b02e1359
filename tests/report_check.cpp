// Runs a report program in a fresh scratch directory and checks what it did
// against the golden report, as amended by an expectation file:
//
//   line <text>      the expected line for the suite that <text> starts with
//                    ("+ base32_test: F......"); the summary follows from the marks
//   stderr <regex>   some line of standard error matches (ECMAScript, searched)
//   stderr-count <n> standard error has exactly n lines
//   exit <n>         the exit status (default: 1 when any mark is "F", else 0)
//
// Without stderr lines, standard error must be empty. Afterwards no
// "tempfile.bin" may be left, or, with --tempfile-preexists, the file planted
// before the run must be unchanged.
//
// usage: report_check --exe PATH --golden PATH --dir PATH [--expect PATH]
//                     [--tempfile-preexists] [--arg TEXT]...
#include <sys/wait.h>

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

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct expectation {
    std::vector<std::string> lines;
    std::vector<std::string> stderr_patterns;
    long stderr_count = -1;
    long exit_status = -1;
};

bool parse_expect(const fs::path& path, expectation& e) {
    for (const std::string& line : read_lines(path)) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "line") e.lines.push_back(value);
        else if (key == "stderr") e.stderr_patterns.push_back(value);
        else if (key == "stderr-count") e.stderr_count = std::stol(value);
        else if (key == "exit") e.exit_status = std::stol(value);
        else {
            std::cerr << path << ": unknown directive: " << line << "\n";
            return false;
        }
    }
    return true;
}

bool is_mark_line(const std::string& line) { return line.rfind("+ ", 0) == 0 && line.find(": ") != std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
    std::string exe, golden, dir, expect_path;
    bool plant_tempfile = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tempfile-preexists") plant_tempfile = true;
        else if (i + 1 < argc && a == "--exe") exe = argv[++i];
        else if (i + 1 < argc && a == "--golden") golden = argv[++i];
        else if (i + 1 < argc && a == "--dir") dir = argv[++i];
        else if (i + 1 < argc && a == "--expect") expect_path = argv[++i];
        else if (i + 1 < argc && a == "--arg") args.push_back(argv[++i]);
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
    if (!expect_path.empty() && !parse_expect(expect_path, e)) return 2;

    // The expected report: golden lines, amended mark lines, recounted summary.
    std::vector<std::string> expected = read_lines(golden);
    for (const std::string& line : e.lines) {
        const std::string prefix = line.substr(0, line.find(": ") + 2);
        bool found = false;
        for (std::string& g : expected)
            if (g.rfind(prefix, 0) == 0) g = line, found = true;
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

    std::string command = "cd " + quote(work.string()) + " && " + quote(fs::absolute(exe).string());
    for (const std::string& a : args) command += " " + quote(a);
    command += " >" + quote((root / "stdout.txt").string()) + " 2>" + quote((root / "stderr.txt").string()) + " </dev/null";
    const int status = std::system(command.c_str());
    bool good = true;
    auto fail = [&](const std::string& why) {
        std::cerr << "FAIL: " << why << "\n";
        good = false;
    };

    if (status == -1 || !WIFEXITED(status)) fail("the program did not exit normally (status " + std::to_string(status) + ")");
    else if (WEXITSTATUS(status) != want_exit)
        fail("exit status " + std::to_string(WEXITSTATUS(status)) + ", expected " + std::to_string(want_exit));

    std::string want_stdout;
    for (const std::string& g : expected) want_stdout += g + "\n";
    const std::string got_stdout = read_file(root / "stdout.txt");
    if (got_stdout != want_stdout) fail("standard output differs.\n--- expected\n" + want_stdout + "--- got\n" + got_stdout + "---");

    const std::vector<std::string> err = read_lines(root / "stderr.txt");
    const long want_count = e.stderr_count >= 0 ? e.stderr_count : (e.stderr_patterns.empty() ? 0 : -1);
    if (want_count >= 0 && static_cast<long>(err.size()) != want_count)
        fail("standard error has " + std::to_string(err.size()) + " lines, expected " + std::to_string(want_count));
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
