// The command line: the library's getopt_long, then the checks that need all
// options at once (what only one mode means, what excludes what).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "cache.h"
#include "console.h"
#include "options.h"
#include "getopt.h"
#include "version.h"

namespace tth::cli {

namespace {

// Long-only options take values past any character.
enum : int {
    opt_tag = 256,
    opt_magnet,
    opt_lowercase,
    opt_leaves,
    opt_quiet,
    opt_status,
    opt_strict,
    opt_ignore_missing,
    opt_speed,
    opt_help,
    opt_version,
    opt_hex,
    opt_update,
    opt_cache,
    opt_files0_from,
    opt_exclude,
    opt_max_depth,
    opt_special,
    opt_unlisted,
    opt_missing,
    opt_mtime,
    opt_part,
    opt_combine,
    opt_json,
    opt_prune,
    opt_verify,
    opt_force,
    opt_shard,
    opt_repair_from,
    opt_readers,
    opt_keep_cache,
};

// A ':' marks the character before it as taking an argument. options_end reads this string too and
// knows just that one form: an optional argument, written "::", would count there as a required
// one.
constexpr const char* short_options = "crzwvj:PLo:";

constexpr uint64_t max_leaf_block = uint64_t{1} << 30;  // named in G by the usage error
static_assert(max_leaf_block % (uint64_t{1} << 30) == 0);
constexpr uint64_t max_threads = 4096;
// Past any file (and far from where parse_size's digits could wrap).
constexpr uint64_t max_part_bytes = uint64_t{1} << 60;
constexpr uint64_t max_readers = 4096;

constexpr option long_options[] = {
    {"check", no_argument, nullptr, 'c'},
    {"tag", no_argument, nullptr, opt_tag},
    {"magnet", no_argument, nullptr, opt_magnet},
    {"lowercase", no_argument, nullptr, opt_lowercase},
    {"zero", no_argument, nullptr, 'z'},
    {"leaves", optional_argument, nullptr, opt_leaves},
    {"mtime", no_argument, nullptr, opt_mtime},
    {"recursive", no_argument, nullptr, 'r'},
    {"quiet", no_argument, nullptr, opt_quiet},
    {"status", no_argument, nullptr, opt_status},
    {"warn", no_argument, nullptr, 'w'},
    {"strict", no_argument, nullptr, opt_strict},
    {"ignore-missing", no_argument, nullptr, opt_ignore_missing},
    {"verbose", no_argument, nullptr, 'v'},
    {"threads", required_argument, nullptr, 'j'},
    {"readers", required_argument, nullptr, opt_readers},
    {"keep-cache", no_argument, nullptr, opt_keep_cache},
    {"progress", no_argument, nullptr, 'P'},
    {"speed", no_argument, nullptr, opt_speed},
    {"hex", no_argument, nullptr, opt_hex},
    {"output", required_argument, nullptr, 'o'},
    {"update", required_argument, nullptr, opt_update},
    {"prune", no_argument, nullptr, opt_prune},
    {"verify", no_argument, nullptr, opt_verify},
    {"force", no_argument, nullptr, opt_force},
    {"cache", optional_argument, nullptr, opt_cache},
    {"files0-from", required_argument, nullptr, opt_files0_from},
    {"follow", no_argument, nullptr, 'L'},
    {"exclude", required_argument, nullptr, opt_exclude},
    {"max-depth", required_argument, nullptr, opt_max_depth},
    {"special", required_argument, nullptr, opt_special},
    {"unlisted", required_argument, nullptr, opt_unlisted},
    {"missing", no_argument, nullptr, opt_missing},
    {"repair-from", required_argument, nullptr, opt_repair_from},
    {"part", required_argument, nullptr, opt_part},
    {"combine", no_argument, nullptr, opt_combine},
    {"json", no_argument, nullptr, opt_json},
    {"shard", required_argument, nullptr, opt_shard},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// --help: the text before --cache, --cache (in a build with the cache), the
// rest with the words on escaped names this system's.
constexpr const char* help_text =
    "Usage: tthkit [OPTION]... [FILE]...\n"
    "  or:  tthkit -c [OPTION]... [LIST]...\n"
    "  or:  tthkit --part=OFFSET+LENGTH FILE\n"
    "  or:  tthkit --combine [OPTION]... [RECORDS]...\n"
    "Print or check Tiger tree hash (TTH) roots, on every core.\n"
    "With no FILE or LIST, or when it is -, read standard input.\n"
    "\n"
    "Hashing:\n"
    "      --tag             lines as 'TTH (NAME) = ROOT'\n"
    "      --magnet          lines as 'magnet:?xt=urn:tree:tiger:ROOT&xl=SIZE&dn=NAME'\n"
    "      --lowercase       base32 (or hex) in lower case\n"
    "      --hex             roots in hexadecimal, not base32 (not with --magnet)\n"
    "  -z, --zero            end each record with NUL, not newline; names unescaped\n"
    "      --leaves[=BLOCK]  also write the tree's hashes of BLOCK bytes (a power-of-two\n"
    "                        multiple of 1024 up to 1G, K, M and G suffixes; default\n"
    "                        64K; dc: Direct Connect's size for each file, at most\n"
    "                        512 hashes) and the size on each file's line, which -c\n"
    "                        checks; --leaves=raw writes them as binary 24-byte\n"
    "                        hashes instead (a tthl), for one FILE\n"
    "      --mtime           also write each file's size and modification time (UTC,\n"
    "                        to the nanosecond: 2023-11-14T22:13:20.123456789Z) on\n"
    "                        its line; standard input's line goes without\n"
    "  -r, --recursive       walk directories (entries in byte order)\n"
    "      --files0-from=F   hash the files named in F, each name ended by NUL\n"
    "                        (- for standard input), instead of FILEs; walked with -r\n"
    "      --update=LIST     keep LIST true of the FILEs: add the lines of the files\n"
    "                        it does not name yet, in the form its lines have; with\n"
    "                        --mtime lines, hash again only the files whose size or\n"
    "                        modification time moved and rewrite their lines in\n"
    "                        place (a file that changed under its listed time is\n"
    "                        corrupt: see --verify); a gone file's line takes the\n"
    "                        name of a new file with its root (a move); every other\n"
    "                        line keeps its bytes; names match as written ('./d/x'\n"
    "                        is 'd/x') or as the same entry of the same directory;\n"
    "                        LIST is replaced whole, never left cut; when lines\n"
    "                        were rewritten, moved or dropped, one line on standard\n"
    "                        error counts what changed\n"
    "      --prune           with --update, drop the lines of listed files that are\n"
    "                        gone (kept without it)\n"
    "      --verify          with --update, read every listed file walked: an edited\n"
    "                        one (its time moved) gets its new line; a corrupt one\n"
    "                        (other bytes, time as listed, or a line without a time)\n"
    "                        is told, keeps its line and fails the run\n"
    "      --force           with --update, rewrite a corrupt file's line too (still\n"
    "                        told)\n";
constexpr const char* help_cache =
    "      --cache[=FILE]    keep roots in a cache and take a file's root from it while\n"
    "                        its device, inode, size, modification time and birth\n"
    "                        time stay the same (also once renamed), or, where the\n"
    "                        file system keeps no birth time, its change time (then\n"
    "                        a renamed file is read again); -c never uses it;\n"
    "                        default FILE:\n"
    "                        ";
constexpr const char* help_rest =
    "\n"
    "One file in pieces (hashed anywhere, put together):\n"
    "      --part=OFFSET+LENGTH\n"
    "                        print the record of LENGTH bytes of FILE from OFFSET\n"
    "                        (K, M and G suffixes; OFFSET a multiple of 1024, LENGTH\n"
    "                        too unless the part ends at the file's end; no LENGTH,\n"
    "                        as in 'OFFSET+': to the end), for one FILE:\n"
    "                        'tthpart SIZE OFFSET+LENGTH LOG2:HASH,...  NAME', the\n"
    "                        hashes of the file's tree that the part covers\n"
    "      --combine         read the records of a file's parts from the RECORDS files\n"
    "                        (- for standard input; in any order, several a file)\n"
    "                        and print the file's line as hashing writes it (with\n"
    "                        --tag, --magnet, --hex, --lowercase, -z); fails when\n"
    "                        the parts leave a gap, overlap, or are of different\n"
    "                        files\n"
    "\n"
    "Walking (-r, and --unlisted):\n"
    "  -L, --follow          follow symbolic links (loops are told and passed over);\n"
    "                        without it only those named on the command line are\n"
    "      --exclude=PATTERN\n"
    "                        skip entries whose name, or path below the operand,\n"
    "                        matches the shell PATTERN (may be given again)\n"
    "      --max-depth=N     walk at most N levels below each operand\n"
    "      --special=WHAT    FIFOs, sockets and devices met: warn (default: tell each\n"
    "                        once and pass over it), skip (silently) or fail (tell\n"
    "                        and fail the run)\n"
    "\n"
    "Checking:\n"
    "  -c, --check           read roots from the LISTs and check them\n"
    "      --ignore-missing  don't fail or report for missing files\n"
    "      --missing         only report the listed files that are gone; read none\n"
    "      --unlisted=DIR    also walk DIR and fail on each file there that no LIST\n"
    "                        names (./d/x, d/x and d//x are one name; other names of\n"
    "                        a listed file, such as absolute ones, by device and\n"
    "                        inode); a listed file that is gone and a file there of\n"
    "                        its size and root is told 'OLD: moved to NEW' (only\n"
    "                        files of such a size are read; a line without a size,\n"
    "                        no xl, leaves or time, cannot be found moved); moves\n"
    "                        and the listed files still gone are told after the\n"
    "                        walk (may be given again)\n"
    "      --repair-from=DIR\n"
    "                        mend a failed file whose line has leaves from its copy\n"
    "                        under DIR (DIR/d/x for ./d/x; not for absolute names or\n"
    "                        ones with ..; may be given again, tried in order): each\n"
    "                        damaged block is taken from the first copy that has it\n"
    "                        as listed, written in place and read back; the file is\n"
    "                        then 'NAME: repaired, N blocks from DIR' and passes;\n"
    "                        blocks no copy has good fail as 'bad in every copy'; a\n"
    "                        shorter file is completed, a longer one mended in its\n"
    "                        listed part and never cut; nothing is written to a file\n"
    "                        whose time moved past its line's (an edit), whose tree\n"
    "                        does not match its root, or that changed since it was\n"
    "                        read; a line's time is set back on the file; a kill\n"
    "                        leaves each block as it was or good (a block cut while\n"
    "                        written stays bad until the next run)\n"
    "      --quiet           don't print OK for each file checked (text only: --json\n"
    "                        writes every record)\n"
    "      --status          print nothing; the exit status tells\n"
    "      --strict          fail on improperly formatted lines\n"
    "  -w, --warn            warn about improperly formatted lines\n"
    "  -v, --verbose         also print the expected and computed roots (and sizes),\n"
    "                        and each block that differs from the listed leaves\n"
    "\n"
    "Both:\n"
    "  -o, --output=FILE     write to FILE instead of standard output, whole: FILE is\n"
    "                        replaced at the end, never left cut; FILE may not be\n"
    "                        one of the inputs\n"
    "  -j, --threads=N       hash with N threads (default: every processor the process\n"
    "                        may run on); -j 1 reads each file in one plain\n"
    "                        sequential pass\n"
    "      --json            write one JSON object a line (JSON Lines) instead of text\n"
    "                        (see below)\n"
    "      --shard=K/N       take shard K of N (1 <= K <= N) of the files alone, for\n"
    "                        runs on N machines: a file's shard is 1 + (T mod N),\n"
    "                        T the first 8 bytes, read little-endian, of the Tiger\n"
    "                        hash of its name's bytes as written (as the walk builds\n"
    "                        it, or as the list spells it, unescaped; - too); every\n"
    "                        shard walks the directories and tells what the walk\n"
    "                        meets; --update adds the shard's new files and keeps\n"
    "                        every line the list has; -c checks, and --missing and\n"
    "                        --unlisted look at, the shard's files alone, passing\n"
    "                        over the others uncounted (a list with none of the\n"
    "                        shard's lines passes)\n"
    "      --readers=N       read each disk with N readers at once, each reading one\n"
    "                        file from start to end (default auto: a disk that says\n"
    "                        it seeks starts on one, one that says it does not on\n"
    "                        four, one that says nothing, as network and FUSE mounts,\n"
    "                        on one; then, measured over windows of a quarter second\n"
    "                        or 64 MiB (20 ms at least), the count doubles while\n"
    "                        more readers bring more bytes a second and comes back\n"
    "                        when they do not).\n"
    "                        What the system holds in memory already, and every\n"
    "                        file of a file system kept in memory (tmpfs), is read\n"
    "                        at once, whatever the disk; the threads hash what the\n"
    "                        readers read, and a file of several names (hard\n"
    "                        links) is read once in a run, each name given its root\n"
    "      --keep-cache      leave what was read from disks in the system's memory (by\n"
    "                        default what was not there before is dropped behind the\n"
    "                        readers, so that a big run keeps what the system held)\n"
    "  -P, --progress        show progress on standard error when it is a terminal\n"
    "      --speed           print each file's and the total MiB/s on standard error\n"
    "      --help            print this help and exit\n"
    "      --version         print the version and exit\n"
    "\n"
    "-c reads the lines written above, with or without leaves, and coreutils' and\n"
    "rhash's: 'ROOT  NAME', 'ROOT *NAME', 'TTH (NAME) = ROOT', magnets with an xt of\n"
    "urn:tree:tiger:, roots in base32 or hex, '#' and ';' comments. A line with\n"
    "leaves has the form 'ROOT SIZE LEAF,LEAF,...  NAME', 'TTH (NAME) = ROOT SIZE\n"
    "LEAF,...' or a magnet's '&x.tthl=LEAF,...': the leaves must fold to the root,\n"
    "and a file that does not match is told with the blocks that differ.\n"
    "\n"
    "A line with a modification time (--mtime) tells why a file fails: 'corrupt'\n"
    "when its bytes changed and its time is as listed, 'modified' when its time\n"
    "moved; a file with the listed root is OK whatever its time.\n"
    "\n"
    "--json writes a record for each file: name, status (ok, failed, missing,\n"
    "unlisted, moved, unreadable, repaired; hashed when hashing), and where they have\n"
    "a value: reason (root, corrupt, modified, size, tree, leaves-misfit;\n"
    "changed-while-read, missing, error), root (computed) and expected (listed), both\n"
    "base32 upper case, size and listed_size, ranges (the bytes of the listed blocks\n"
    "that differ, [first, last] pairs, inclusive), repaired (the same of the blocks\n"
    "--repair-from wrote) and from (the DIRs they came from), not_repaired (why a\n"
    "file was not repaired), to (a move's new name), error (the system's text). Names\n"
    "are UTF-8 as they are, controls escaped as \\u00XX, and each byte that is no\n"
    "part of valid UTF-8 as \\udcXX (XX the byte: Python's surrogateescape).\n"
    "Summaries stay on standard error.\n"
    "\n"
    "A walk passes over the files the run writes (-o's FILE, --update's LIST,\n"
    "standard output when it is a file), by whatever name, and says so; --unlisted\n"
    "also over the LISTs being checked.\n"
    "\n"
    "Each root and each check result is written as soon as it is known, in the order\n"
    "of the inputs, while later ones are still being read.\n";
// How names are escaped, as the system's names hold '\' or not.
constexpr const char* help_escaped =
    "Names holding '\\', newline or carriage return are written with \\\\, \\n, \\r on a\n"
    "line that starts with '\\'.\n";
constexpr const char* help_escaped_separator =
    "Names holding newline or carriage return are written with \\n, \\r (and '\\' as\n"
    "\\\\) on a line that starts with '\\'.\n";
constexpr const char* help_end =
    "A file that changed while it was read (its size, modification or change time\n"
    "after the last read not those of its open) is told and given no root. Since\n"
    "a file's times move only with the clock they come from, a file changed just\n"
    "before its open (within 20 ms; 2 s where its times are whole seconds) is read\n"
    "once that time has passed, and is told as changed when it changes at every\n"
    "look. Files whose size says nothing, as those of /proc and /sys, are read to\n"
    "their end.\n"
    "\n"
    "Exit status:\n"
    "  0  all hashed or matched\n"
    "  1  a file failed, did not match, could not be read, is missing or not in a list\n"
    "  2  a usage error, or a list or output that could not be written\n";

// A decimal count, optionally with K, M or G (binary, "KiB", "MiB" and "GiB"
// too).
bool parse_size(const char* text, uint64_t limit, uint64_t* out) {
    // *out is written on success alone. The text has to be digits and then a unit or nothing, so
    // "64KB" and "64 K" are refused, as is a lower case "m" or "g".
    uint64_t v = 0;
    const char* p = text;
    // At least one digit has to come first: this turns away empty text, a sign and leading blanks.
    if (*p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Checked at each digit, so v is at most limit before the next multiplication by ten. With
        // the limits passed here, none above 2^31, a long run of digits is refused well before 64
        // bits could wrap.
        if (v > limit) return false;
    }
    const std::string unit = p;
    uint64_t scale = 1;
    if (unit == "K" || unit == "k" || unit == "KiB") {
        scale = 1024;
    } else if (unit == "M" || unit == "MiB") {
        scale = uint64_t{1} << 20;
    } else if (unit == "G" || unit == "GiB") {
        scale = uint64_t{1} << 30;
    } else if (!unit.empty()) {
        return false;
    }
    // Dividing the limit keeps the product from overflowing. With a limit of 1G, "2G" gives v = 2
    // against 1G / 1G = 1 and is refused, while "1G" and "1024M" pass.
    if (v > limit / scale) return false;
    *out = v * scale;
    return true;
}

// Where the options end: the first "--" that is not an option's argument,
// as GNU tools read a command line (the library's parser goes on past one
// that stands behind an operand); argc when there is none.
int options_end(int argc, char** argv) {
    // The scan has to agree with getopt_long on which elements are arguments. In "-o -- a" the
    // "--" is the output's name, so it is stepped over and the result is argc.
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") return i;
        // An operand, or a lone "-", does not end the scan: options may still follow it, and a
        // "--" after them counts.
        if (a.size() < 2 || a[0] != '-') continue;
        bool takes_next = false;
        if (a[1] == '-') {
            // A long option takes the next element only when every name it
            // may abbreviate requires an argument and none is given with '='.
            if (a.find('=') != std::string_view::npos) continue;
            const std::string_view name = a.substr(2);
            bool any = false;
            // Starts true because the loop below ands in each candidate; a name that matches
            // nothing is put right by any afterwards.
            takes_next = true;
            for (const option* lo = long_options; lo->name != nullptr; ++lo) {
                const std::string_view full = lo->name;
                if (full.substr(0, name.size()) != name) continue;
                any = true;
                // A full name settles it alone, whatever longer names begin the same way, as
                // getopt_long does.
                if (full == name) {
                    takes_next = lo->has_arg == required_argument;
                    break;
                }
                // "--ex" fits just "exclude", which requires an argument, so the next element is
                // skipped. "--ma" fits both "magnet" and "max-depth", and the first takes none, so
                // nothing is skipped.
                takes_next = takes_next && lo->has_arg == required_argument;
            }
            takes_next = takes_next && any;
        } else {
            // A short option that requires an argument takes the rest of its
            // element, or the next element when nothing follows it.
            for (size_t k = 1; k < a.size(); ++k) {
                // The string holds ':' itself, so strchr would find one; it is no option and is
                // passed over. Reading at[1] stays in bounds, since after the last character it is
                // the terminating NUL.
                const char* at = std::strchr(short_options, a[k]);
                if (at == nullptr || a[k] == ':' || at[1] != ':') continue;
                // In "-ro" nothing follows the 'o', so the next element is its argument. In
                // "-rofile" the argument is "file", and the letters after 'o' must not be read as
                // options, hence the break.
                takes_next = k + 1 == a.size();
                break;
            }
        }
        // Steps over the argument, so that a "--" standing there is not taken for the end of the
        // options.
        if (takes_next) ++i;
    }
    return argc;
}

}  // namespace

int parse_options(int argc, char** argv, options* out) {
    options o;
    o.format.backslash_separates = out->format.backslash_separates;
    std::string hash_only;   // the first option that only hash mode means
    std::string check_only;  // the first option that only check mode means
    bool sharded = false;
    auto note = [](std::string* first, const char* name) {
        if (first->empty()) *first = name;
    };

    // The parser's own messages name argv[0]: the same name as ours.
    static char program[] = "tthkit";
    if (argc > 0) argv[0] = program;
    const int end = options_end(argc, argv);
    optind = 0;
    opterr = 1;
    for (;;) {
        const int c = getopt_long(end, argv, short_options, long_options, nullptr);
        if (c == -1) break;
        switch (c) {
        case 'c': o.check = true; break;
        case opt_tag:
            if (o.format.form == line_form::magnet) return usage_error(usage::excludes, "--tag", "--magnet");
            o.format.form = line_form::tag;
            note(&hash_only, "--tag");
            break;
        case opt_magnet:
            if (o.format.form == line_form::tag) return usage_error(usage::excludes, "--tag", "--magnet");
            o.format.form = line_form::magnet;
            note(&hash_only, "--magnet");
            break;
        case opt_lowercase: o.format.lowercase = true; note(&hash_only, "--lowercase"); break;
        case opt_mtime: o.mtime = true; note(&hash_only, "--mtime"); break;
        case 'z': o.format.zero = true; note(&hash_only, "--zero"); break;
        case opt_leaves: {
            o.leaves = true;
            note(&hash_only, "--leaves");
            if (optarg == nullptr) break;
            if (std::string(optarg) == "raw") {
                o.leaves_raw = true;
                break;
            }
            if (std::string(optarg) == "dc") {
                o.leaves_block = level_dc;
                break;
            }
            uint64_t block = 0;
            if (!parse_size(optarg, max_leaf_block, &block) || block < 1024 || (block & (block - 1)) != 0) {
                return usage_error(usage::leaf_block, optarg, std::to_string(max_leaf_block >> 30) + "G");
            }
            o.leaves_block = block;
            break;
        }
        case 'r': o.recursive = true; note(&hash_only, "--recursive"); break;
        case opt_quiet: o.quiet = true; note(&check_only, "--quiet"); break;
        case opt_status: o.status = true; note(&check_only, "--status"); break;
        case 'w': o.warn = true; note(&check_only, "--warn"); break;
        case opt_strict: o.strict = true; note(&check_only, "--strict"); break;
        case opt_ignore_missing: o.ignore_missing = true; note(&check_only, "--ignore-missing"); break;
        case 'v': o.verbose = true; note(&check_only, "--verbose"); break;
        case 'j': {
            uint64_t n = 0;
            const std::string text = optarg;
            if (text.find_first_not_of("0123456789") != std::string::npos ||
                !parse_size(optarg, max_threads, &n)) {
                return usage_error(usage::thread_count, optarg, std::to_string(max_threads));
            }
            o.threads = static_cast<unsigned>(n);
            break;
        }
        case opt_readers: {
            uint64_t n = 0;
            const std::string text = optarg;
            if (text == "auto") {
                o.readers = 0;
                break;
            }
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
                !parse_size(optarg, max_readers, &n) || n == 0)
                return usage_error("invalid reader count '" + text + "': auto, or 1 to " +
                                   std::to_string(max_readers));
            o.readers = static_cast<unsigned>(n);
            break;
        }
        case opt_keep_cache: o.keep_cache = true; break;
        case opt_hex: o.hex = o.format.hex = true; note(&hash_only, "--hex"); break;
        case 'o': o.output = optarg; break;
        case opt_update: o.update = optarg; note(&hash_only, "--update"); break;
        case opt_prune: o.prune = true; note(&hash_only, "--prune"); break;
        case opt_verify: o.verify = true; note(&hash_only, "--verify"); break;
        case opt_force: o.force = true; note(&hash_only, "--force"); break;
        case opt_cache:
            o.cache = true;
            o.cache_file = optarg != nullptr ? optarg : "";
            note(&hash_only, "--cache");
            break;
        case opt_files0_from: o.files0_from = optarg; note(&hash_only, "--files0-from"); break;
        case 'L': o.follow = true; break;
        case opt_exclude: o.excludes.emplace_back(optarg); break;
        case opt_max_depth: {
            uint64_t n = 0;
            const std::string text = optarg;
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
                !parse_size(optarg, INT32_MAX, &n))
                return usage_error("invalid depth '" + text + "': a count of levels, 0 or more");
            o.max_depth = static_cast<int>(n);
            break;
        }
        case opt_special: {
            const std::string what = optarg;
            if (what == "warn") o.special = special_files::warn;
            else if (what == "skip") o.special = special_files::skip;
            else if (what == "fail") o.special = special_files::fail;
            else return usage_error("invalid --special value '" + what + "': warn, skip or fail");
            break;
        }
        case opt_unlisted: o.unlisted.emplace_back(optarg); note(&check_only, "--unlisted"); break;
        case opt_missing: o.missing = true; note(&check_only, "--missing"); break;
        case opt_repair_from: o.repair_from.emplace_back(optarg); note(&check_only, "--repair-from"); break;
        case opt_part: {
            const std::string text = optarg;
            const size_t plus = text.find('+');
            const std::string offset = text.substr(0, plus);
            const std::string length = plus == std::string::npos ? "" : text.substr(plus + 1);
            if (plus == std::string::npos || !parse_size(offset.c_str(), max_part_bytes, &o.part_offset) ||
                (!length.empty() && !parse_size(length.c_str(), max_part_bytes, &o.part_length)))
                return usage_error("invalid part '" + text + "': OFFSET+LENGTH, or OFFSET+ for the rest of the file");
            if (o.part_offset % 1024 != 0)
                return usage_error("invalid part '" + text + "': OFFSET must be a multiple of 1024");
            o.part = true;
            o.part_to_end = length.empty();
            note(&hash_only, "--part");
            break;
        }
        case opt_combine: o.combine = true; note(&hash_only, "--combine"); break;
        case opt_json: o.json = true; break;
        case opt_shard:
            if (!parse_shard(optarg, &o.shard)) return usage_error(usage::shard_value, optarg);
            sharded = true;
            break;
        case 'P': o.progress = true; break;
        case opt_speed: o.speed = true; break;
        case opt_help:
            return out_text(std::string(help_text) + (cache_built() ? help_cache + cache_default_shown() + "\n" : "") +
                            help_rest + (o.format.backslash_separates ? help_escaped_separator : help_escaped) +
                            help_end);
        case opt_version: return out_text(std::string("tthkit ") + tth::version() + "\n");
        default: return usage_error("");  // getopt_long has said what is wrong
        }
    }
    for (int i = optind; i < end; ++i) o.operands.emplace_back(argv[i]);
    for (int i = end + 1; i < argc; ++i) o.operands.emplace_back(argv[i]);

    if (o.check && !hash_only.empty())
        return usage_error(usage::hashing_only, hash_only);
    if (!o.check && !check_only.empty())
        return usage_error(usage::checking_only, check_only);
    if (o.leaves_raw) {
        if (o.format.form != line_form::plain || o.format.zero || o.format.lowercase || o.hex || o.mtime)
            return usage_error(usage::raw_format);
        if (o.recursive || o.operands.size() > 1 || !o.files0_from.empty() || !o.update.empty())
            return usage_error(usage::raw_one_file);
        // One FILE's leaves, or nothing at all: no part of a collection.
        if (sharded) return usage_error(usage::excludes, "--leaves=raw", "--shard");
    }
    if (o.json) {
        // A JSON record has one form: these would say how a list line is written.
        const char* form = o.format.form == line_form::tag      ? "--tag"
                           : o.format.form == line_form::magnet ? "--magnet"
                           : o.format.zero                      ? "--zero"
                           : o.format.lowercase                 ? "--lowercase"
                           : o.hex                              ? "--hex"
                           : o.leaves                           ? "--leaves"
                           : o.mtime                            ? "--mtime"
                           : !o.update.empty()                  ? "--update"
                                                                : nullptr;
        if (form != nullptr) return usage_error(usage::excludes, "--json", form);
    }
    if (o.hex && o.format.form == line_form::magnet) return usage_error(usage::excludes, "--hex", "--magnet");
    if (o.part || o.combine) {
        const char* mode = o.part ? "--part" : "--combine";
        if (o.part && o.combine) return usage_error(usage::excludes, "--part", "--combine");
        const std::pair<bool, const char*> others[] = {
            {o.leaves, "--leaves"}, {o.recursive, "--recursive"}, {!o.files0_from.empty(), "--files0-from"},
            {!o.update.empty(), "--update"}, {o.cache, "--cache"},
        };
        for (const auto& [given, name] : others)
            if (given) return usage_error(usage::excludes, mode, name);
        if (o.part && (o.format.form != line_form::plain || o.format.zero || o.format.lowercase || o.hex))
            return usage_error("--part writes one form of record: no --tag, --magnet, --hex, --lowercase or --zero");
        if (o.part && (o.operands.size() != 1 || o.operands.front() == "-"))
            return usage_error("--part needs one FILE, and not standard input");
    }
    if (o.missing && !o.repair_from.empty()) return usage_error(usage::excludes, "--missing", "--repair-from");
    if (!o.files0_from.empty() && !o.operands.empty())
        return usage_error("file operands cannot be combined with --files0-from");
    if (!o.update.empty() && !o.output.empty()) return usage_error(usage::excludes, "--update", "--output");
    if (o.update.empty() && (o.prune || o.verify || o.force))
        return usage_error(std::string(o.prune ? "--prune" : o.verify ? "--verify" : "--force") +
                           " is meaningful only with --update");
    if (!o.update.empty() && o.operands.empty() && o.files0_from.empty())
        return usage_error("--update needs the FILEs to add");
    *out = std::move(o);
    return -1;
}

}  // namespace tth::cli
