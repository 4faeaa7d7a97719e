/* Callgrind client requests for bench_passes.py --callgrind: zero the
   counters before a run, dump them after it under the run's label. Compiled
   by the benchmark when it runs under callgrind; not part of the package. */
#include <valgrind/callgrind.h>

void bench_zero(void) { CALLGRIND_ZERO_STATS; }

void bench_dump(const char *label) { CALLGRIND_DUMP_STATS_AT(label); }
