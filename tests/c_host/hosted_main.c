/* The C host as an ordinary program: the argument checks, then a whole issuance, each line on
 * standard output; exit status 1 when any check failed. */
#include <stdio.h>

#include "issuance.h"

static void write_line(const char *line) {
    puts(line);
    fflush(stdout);
}

int main(void) {
    int failed = zt_run_argument_checks(write_line);
    failed += zt_run_issuance(write_line);
    printf("c host: %d failed\n", failed);
    return failed == 0 ? 0 : 1;
}
