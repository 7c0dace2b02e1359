// The tthkit command on Windows, run as a child process with UTF-16 command
// lines: names outside the BMP and from several scripts hashed, listed and
// checked back, names kept as written, and arguments that are not UTF-16.
// (test_tthkit_cli.py covers the command's behaviour on POSIX.)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef TTHKIT_CLI_EXE
#error "the build passes the command's path as TTHKIT_CLI_EXE"
#endif

namespace {

struct run_result {
    DWORD status = ~DWORD{0};
    std::string out;
    std::string err;
};

std::wstring wide_of(const char* narrow) {
    std::wstring w;
    for (const char* p = narrow; *p != '\0'; ++p) w += static_cast<wchar_t>(*p == '/' ? '\\' : *p);
    return w;
}

std::string read_file(const std::wstring& name) {
    std::ifstream in(std::filesystem::path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::wstring& name, const std::string& bytes) {
    std::ofstream out(std::filesystem::path(name), std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good());
}

// A directory of its own under the temporary one, removed with what is in it.
struct scratch {
    std::wstring dir;
    scratch() {
        wchar_t tmp[MAX_PATH];
        GetTempPathW(MAX_PATH, tmp);
        dir = std::wstring(tmp) + L"tthkit-cli-" + std::to_wstring(GetCurrentProcessId());
        remove_tree(dir);  // left by an earlier process of this id that died
        CreateDirectoryW(dir.c_str(), nullptr);
    }
    ~scratch() { remove_tree(dir); }
    static void remove_tree(const std::wstring& path) {
        WIN32_FIND_DATAW found;
        HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                if (name == L"." || name == L"..") continue;
                const std::wstring sub = path + L"\\" + name;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    remove_tree(sub);
                } else {
                    DeleteFileW(sub.c_str());
                }
            } while (FindNextFileW(h, &found));
            FindClose(h);
        }
        RemoveDirectoryW(path.c_str());
    }
};

// Runs the command in dir with args (one command line, as Windows passes it),
// its output and errors through files.
run_result run(const std::wstring& dir, const std::wstring& args) {
    run_result r;
    const std::wstring exe = wide_of(TTHKIT_CLI_EXE);
    const std::wstring out_name = dir + L"\\stdout.bin";
    const std::wstring err_name = dir + L"\\stderr.bin";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(out_name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(err_name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = in;
    start.hStdOutput = out;
    start.hStdError = err;
    std::wstring line = L"\"" + exe + L"\" " + args;
    PROCESS_INFORMATION child{};
    const BOOL started = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, dir.c_str(),
                                        &start, &child);
    CloseHandle(out);
    CloseHandle(err);
    CloseHandle(in);
    if (!started) {
        ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
        return r;
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    GetExitCodeProcess(child.hProcess, &r.status);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    r.out = read_file(out_name);
    r.err = read_file(err_name);
    return r;
}

// Names from beyond the BMP (surrogate pairs) and from four scripts, each
// with contents whose root is known.
struct named_file {
    const wchar_t* wide;
    const char* utf8;
    std::string contents;
    const char* root;
};

const std::vector<named_file>& files() {
    static const std::vector<named_file> table = {
        {L"\U0001F600.txt", "\U0001F600.txt", "smile", "XE4M7I326BYE47NXVDRMSBTG4SSYIJWTNOKDODQ"},
        {L"\U00010480\U000104A0", "\U00010480\U000104A0", "", "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ"},
        {L"Привет.txt", "Привет.txt", "Cyrillic", "WJTG2GN3NJ3JWE75HRSFXO3AYFQERSAKRODIN6Q"},
        {L"Ελληνικά", "Ελληνικά", "Greek", "TSBVBV2HY6WQILYOXWQVDZRHXJV6ZJQ4MAODG7Y"},
        {L"漢字.bin", "漢字.bin", std::string(1024, 'A'), "L66Q4YVNAFWVS23X2HJIRA5ZJ7WXR3F26RSASFA"},
        {L"مرحبا", "مرحبا", "Arabic", "PXWJWZ2CA2HJY5CV4W32XFPWVBQ5GWABSB4JJWI"},
    };
    return table;
}

class CliWin32 : public ::testing::Test {
protected:
    scratch tmp;
    void SetUp() override {
        ASSERT_TRUE(CreateDirectoryW((tmp.dir + L"\\sub").c_str(), nullptr));
        for (const named_file& f : files()) write_file(tmp.dir + L"\\sub\\" + f.wide, f.contents);
    }
};

// Operands keep the separator they were written with; -r joins with the one
// the directory's name has last, '\' by default; entries in UTF-8 byte order.
// '\' is in no name here: lines and reports hold it as it is.
TEST_F(CliWin32, HashesNamesAndChecksTheirList) {
    struct form {
        const wchar_t* sep;     // between "sub" and a name on the command line
        const char* shown;      // what the record shows there
        bool recursive;
        const wchar_t* walked;  // the -r operand
    };
    const form forms[] = {
        {L"\\", "\\", false, nullptr},
        {L"/", "/", false, nullptr},
        {nullptr, "\\", true, L"sub"},
        {nullptr, "/", true, L"sub/"},
        {nullptr, "\\", true, L".\\sub"},
    };
    for (const form& f : forms) {
        SCOPED_TRACE(f.shown + std::string(f.recursive ? " -r" : ""));
        std::wstring args = f.recursive ? std::wstring(L"-r ") + f.walked : L"";
        std::vector<const named_file*> order;
        for (const named_file& file : files()) order.push_back(&file);
        if (f.recursive) {
            std::sort(order.begin(), order.end(),
                      [](const named_file* a, const named_file* b) { return std::string(a->utf8) < b->utf8; });
        } else {
            for (const named_file* file : order) args += std::wstring(L" sub") + f.sep + file->wide;
        }
        const std::string prefix = f.recursive && f.walked[0] == L'.' ? ".\\sub" : "sub";
        std::string expected;
        for (const named_file* file : order)
            expected += std::string(file->root) + "  " + prefix + f.shown + file->utf8 + "\n";
        const run_result hashed = run(tmp.dir, args);
        EXPECT_EQ(hashed.status, 0u) << hashed.err;
        EXPECT_EQ(hashed.out, expected);  // LF only: standard output is binary

        write_file(tmp.dir + L"\\список.tth", hashed.out);
        std::string oks;
        for (const named_file* file : order) oks += prefix + f.shown + file->utf8 + ": OK\n";
        const run_result checked = run(tmp.dir, L"-c список.tth");
        EXPECT_EQ(checked.status, 0u) << checked.err;
        EXPECT_EQ(checked.out, oks);
    }
}

// A walk below a subdirectory writes its names with '\' as they are, and a
// list checks whichever separator it has: its own, '/' of a list made on
// POSIX, or '\\' of a line escaped there.
TEST_F(CliWin32, BackslashSeparatesAndIsNotEscaped) {
    const named_file& f = files()[0];
    ASSERT_TRUE(CreateDirectoryW((tmp.dir + L"\\tree").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((tmp.dir + L"\\tree\\deep").c_str(), nullptr));
    write_file(tmp.dir + L"\\tree\\deep\\x.txt", f.contents);
    const std::string root = f.root;
    for (const wchar_t* walked : {L"tree", L".\\tree"}) {
        const std::string name = std::string(walked[0] == L'.' ? ".\\" : "") + "tree\\deep\\x.txt";
        SCOPED_TRACE(name);
        const run_result hashed = run(tmp.dir, std::wstring(L"-r ") + walked);
        EXPECT_EQ(hashed.status, 0u) << hashed.err;
        EXPECT_EQ(hashed.out, root + "  " + name + "\n");
        write_file(tmp.dir + L"\\walked.tth", hashed.out);
        const run_result checked = run(tmp.dir, L"-c walked.tth");
        EXPECT_EQ(checked.status, 0u) << checked.err;
        EXPECT_EQ(checked.out, name + ": OK\n");
    }
    struct listed {
        std::string line;
        const char* report;
    };
    const listed lines[] = {
        {root + "  tree/deep/x.txt", "tree/deep/x.txt: OK"},
        {root + "  tree\\deep/x.txt", "tree\\deep/x.txt: OK"},
        {"\\" + root + "  tree\\\\deep\\\\x.txt", "tree\\deep\\x.txt: OK"},
        {"TTH (.\\tree\\deep\\x.txt) = " + root, ".\\tree\\deep\\x.txt: OK"},
        {root + "  tree\\x.txt", "tree\\x.txt: FAILED open or read"},
    };
    std::string list, reports;
    for (const listed& l : lines) {
        list += l.line + "\n";
        reports += std::string(l.report) + "\n";
    }
    write_file(tmp.dir + L"\\written.tth", list);
    const run_result checked = run(tmp.dir, L"-c --strict written.tth");
    EXPECT_EQ(checked.status, 1u) << checked.err;
    EXPECT_EQ(checked.out, reports);
}

// --help names --cache only in a build that has it, with this system's
// default file, and says how names are written here.
TEST_F(CliWin32, HelpSaysWhatThisBuildDoes) {
    const run_result help = run(tmp.dir, L"--help");
    EXPECT_EQ(help.status, 0u) << help.err;
    const run_result cached = run(tmp.dir, std::wstring(L"--cache=c.sqlite sub\\") + files()[0].wide);
    if (help.out.find("--cache") == std::string::npos) {
        EXPECT_EQ(cached.status, 2u);
        EXPECT_NE(cached.err.find("--cache is not in this build"), std::string::npos) << cached.err;
    } else {
        EXPECT_NE(help.out.find("%LOCALAPPDATA%\\tthkit\\cache.sqlite"), std::string::npos) << help.out;
        EXPECT_EQ(cached.status, 0u) << cached.err;
    }
    EXPECT_EQ(help.out.find("XDG_CACHE_HOME"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Names holding newline or carriage return are"), std::string::npos) << help.out;
}

// A leaf list of a file named outside ASCII checks back.
TEST_F(CliWin32, LeavesOfAFileNamedOutsideAscii) {
    const named_file& f = files()[4];
    const run_result r = run(tmp.dir, std::wstring(L"--leaves=1K sub/") + f.wide);
    EXPECT_EQ(r.status, 0u) << r.err;
    const std::string line = std::string(f.root) + " 1024 " + f.root + "  sub/" + f.utf8 + "\n";
    EXPECT_EQ(r.out, line);
    write_file(tmp.dir + L"\\leaves.tth", line);
    const run_result checked = run(tmp.dir, L"-c --strict leaves.tth");
    EXPECT_EQ(checked.status, 0u) << checked.err;
    EXPECT_EQ(checked.out, std::string("sub/") + f.utf8 + ": OK\n");
}

// A lone surrogate is no name: refused as a whole, shown, never a wrong name.
TEST_F(CliWin32, RefusesArgumentsThatAreNotUtf16) {
    struct bad {
        std::wstring arg;
        const char* shown;
    };
    const bad cases[] = {
        {L"sub\\x\xD800.txt", "sub\\x<U+D800>.txt"},
        {L"\xDE00\U0001F600", "<U+DE00>\U0001F600"},
        {L"sub\\\xD83D", "sub\\<U+D83D>"},  // the high half of U+1F600 alone
    };
    for (const bad& c : cases) {
        SCOPED_TRACE(c.shown);
        const run_result r = run(tmp.dir, L"sub\\\U0001F600.txt " + c.arg);
        EXPECT_EQ(r.status, 2u);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(std::string("argument 2 is not valid UTF-16")), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::string(": ") + c.shown + "\r\n"), std::string::npos) << r.err;
    }
}

// A list's name that is not UTF-8 has no UTF-16 form: that file fails, the
// others are checked.
TEST_F(CliWin32, ListNameNotUtf8FailsAlone) {
    const named_file& ok = files()[0];
    write_file(tmp.dir + L"\\list.tth", std::string(ok.root) + "  sub/" + ok.utf8 + "\n" + ok.root + "  sub/\xFF.txt\n");
    const run_result r = run(tmp.dir, L"-c list.tth");
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(r.out, std::string("sub/") + ok.utf8 + ": OK\nsub/\xFF.txt: FAILED open or read\n");
    EXPECT_NE(r.err.find("sub/\xFF.txt: "), std::string::npos) << r.err;
}

}  // namespace
