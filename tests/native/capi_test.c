/* The public header compiles as C, and the shared library's exports and its calls to the
 * host allocator work from a C program that provides the allocator itself. */
#include <stdio.h>
#include <stdlib.h>

#include "veltrum.h"
#include "worked_example.h"

static int callocs, frees;

void *R_chk_calloc(size_t count, size_t size) {
  ++callocs;
  return calloc(count ? count : 1, size ? size : 1);
}

void R_chk_free(void *block) {
  ++frees;
  free(block);
}

static int failures;

static void expect(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  const double *x = veltrum_worked_x, *w = veltrum_worked_w;
  const int n = veltrum_worked_n, p3 = 3, p2 = 2;
  const double target = 2;
  double lambda = -1, h1, h3, mean, var;

  C_corlambda(x, &n, &p3, w, NULL, &lambda);
  expect(lambda == 0.5, "C_corlambda worked example gives 0.5");
  C_varlambda(x, &n, &p2, w, &target, &lambda);
  expect(lambda == 1.0, "C_varlambda with target 2 is capped at 1");
  expect(callocs == 2 && frees == 2, "one allocation and one release per host call");

  C_biascorrectionfactor(w, n, &h1, &h3);
  expect(h1 == 1.0 / 0.75, "h1 of four equal weights");
  C_meanvarmean(x, n, w, &mean, &var);
  expect(mean == 0.0 && var == 1.0, "mean and second central moment");
  C_compute_lambda(1, 2, &lambda);
  expect(lambda == 0.5, "cap of (1, 2)");
  expect(callocs == 2, "direct-form calls allocate nothing");

  if (failures == 0) printf("capi: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
