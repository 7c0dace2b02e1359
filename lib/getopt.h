// POSIX-style single-character option parser that reorders argv: options may
// stand among operands, and when it returns -1 the operands stand behind the
// options, in their order, from optind on. Set optind to 0 to parse anew.
// Names live in namespace tth, apart from the C library's.
#pragma once

namespace tth {

extern int optind;    // next element; <= 0 starts a new parse at element 1
extern char* optarg;  // argument of the option just returned (null if optional and absent)
extern int opterr;    // nonzero: print the two standard messages on stderr
extern int optopt;    // the offending character of the last '?'

// Returns the option character (0x80..0xFF as unsigned values), '?' for an
// unknown option or a missing argument, or -1 when no option is left.
int getopt(int argc, char** argv, const char* optstring);

}  // namespace tth
