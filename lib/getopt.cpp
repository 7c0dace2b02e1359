#include "getopt.h"

namespace tth {

int optind = 0;
char* optarg = nullptr;
int opterr = 1;
int optopt = 0;

int getopt(int, char**, const char*) { return -1; }

}  // namespace tth
