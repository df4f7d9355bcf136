/* The worked example that the native tests, the C test of the public header and the Windows
 * DLL check run through the host entry points: four rows of weight 1/4, three columns,
 * column-major. Its lambdas are exact, the nearest doubles on every platform: the variances of
 * the first two columns give 4/15 with target 0 and 1, capped, with target 2; the
 * correlations of all three give 1/2. C and C++ alike. */
#ifndef VELTRUM_TESTS_SUPPORT_WORKED_EXAMPLE_H
#define VELTRUM_TESTS_SUPPORT_WORKED_EXAMPLE_H

enum { veltrum_worked_n = 4, veltrum_worked_p = 3 };

static const double veltrum_worked_x[veltrum_worked_n * veltrum_worked_p] = {
    1, -1, 1, -1, 2, 0, 0, -2, 1, 1, -1, -1};
static const double veltrum_worked_w[veltrum_worked_n] = {0.25, 0.25, 0.25, 0.25};

#endif
