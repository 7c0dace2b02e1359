# Shared by the command's timing scripts (sourced): the median, min and max
# in seconds of microsecond times given on standard input, space-separated.
stats() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END {
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "%.4f %.4f %.4f\n", m / 1e6, v[1] / 1e6, v[NR] / 1e6 }'; }
