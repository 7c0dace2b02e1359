// POSIX-style single-character option parser that reorders argv: options may
// stand among operands, and when it returns -1 the operands stand behind the
// options, in their order, from optind on. Set optind to 0 to parse anew.
// Names live in namespace tth, apart from the C library's.
#pragma once

#include "api.h"

namespace tth {

extern TTHKIT_API int optind;    // next element; <= 0 starts a new parse at element 1
extern TTHKIT_API char* optarg;  // argument of the option just returned (null if optional
                                 // and absent)
extern TTHKIT_API int opterr;    // nonzero: print the two standard messages on stderr
extern TTHKIT_API int optopt;    // the offending character of the last '?'

// Returns the option character (0x80..0xFF as unsigned values), '?' for an
// unknown option or a missing argument, or -1 when no option is left.
TTHKIT_API int getopt(int argc, char** argv, const char* optstring);

// Long options, GNU style, on the same parser and globals: "--name",
// "--name=value", "--name value" (required arguments only; an optional one is
// given with '=' alone), any unambiguous prefix of a name (an exact match wins;
// a prefix of several entries with the same has_arg, flag and val, aliases,
// is not ambiguous), "--" ends the options. A long option behind an operand is
// moved before it, with the element it takes as its argument. The table ends
// with an entry whose name is null.
enum : int { no_argument = 0, required_argument = 1, optional_argument = 2 };

struct option {
    const char* name;
    int has_arg;  // no_argument, required_argument or optional_argument
    int* flag;    // null: return val; else store val there and return 0
    int val;
};

// As getopt, plus long options from longopts; *longindex (when not null) gets
// the index of the long option matched. '?' for an unknown or ambiguous name,
// a missing argument, or an argument given to a no_argument option (optopt is
// then that option's val, 0 for an unknown or ambiguous name). With opterr, one
// message on stderr: "unrecognized option '--x'" and "option '--x' is
// ambiguous; possibilities: '--y' ..." name the element as given, "option
// '--y' doesn't allow an argument" and "option '--y' requires an argument" the
// option's full name, each after "PROG: ".
TTHKIT_API int getopt_long(int argc, char** argv, const char* optstring,
                           const option* longopts, int* longindex);

}  // namespace tth
