/* Loads veltrum.dll by name, as R does, finds the five entry points with GetProcAddress and
 * runs the worked examples through them. It prints its verdict, and the caller looks for that
 * line: a program that Wine could not start may still exit with 0. */
#include <math.h>
#include <stdio.h>
#include <windows.h>

#include "worked_example.h"

typedef void host_fn(const double *, const int *, const int *, const double *, const void *,
                     double *);
typedef void bias_fn(const double *, int, double *, double *);
typedef void moments_fn(const double *, int, const double *, double *, double *);
typedef void cap_fn(double, double, double *);

static int passed, failed;

static void expect(int ok, const char *what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    printf("FAILED: %s\n", what);
  }
}

static void (*entry(HMODULE lib, const char *name))(void) {
  FARPROC proc = GetProcAddress(lib, name);
  expect(proc != NULL, name);
  return (void (*)(void))proc;
}

int main(void) {
  HMODULE lib = LoadLibraryA("veltrum.dll");
  if (lib == NULL) {
    printf("FAILED: LoadLibrary(veltrum.dll), error %lu\n", (unsigned long)GetLastError());
    return 1;
  }
  /* Both host entry points share one shape; the fifth argument is target or unused. */
  host_fn *varlambda = (host_fn *)entry(lib, "C_varlambda");
  host_fn *corlambda = (host_fn *)entry(lib, "C_corlambda");
  bias_fn *biascorrectionfactor = (bias_fn *)entry(lib, "C_biascorrectionfactor");
  moments_fn *meanvarmean = (moments_fn *)entry(lib, "C_meanvarmean");
  cap_fn *compute_lambda = (cap_fn *)entry(lib, "C_compute_lambda");
  expect(GetProcAddress(lib, "R_chk_calloc") == NULL, "the host allocator is not re-exported");
  if (failed) return 1;

  const double *x = veltrum_worked_x, *w = veltrum_worked_w;
  const int n = veltrum_worked_n, p2 = 2, p3 = 3;
  double lambda = -1, h1, h3, mean, var;

  corlambda(x, &n, &p3, w, x, &lambda);
  expect(lambda == 0.5, "C_corlambda, three columns: 0.5");
  corlambda(x, &n, &p3, w, NULL, &lambda);
  expect(lambda == 0.5, "C_corlambda ignores its fifth argument");
  const double t0 = 0, t2 = 2;
  varlambda(x, &n, &p2, w, &t0, &lambda);
  expect(fabs(lambda - 4.0 / 15.0) < 1e-15, "C_varlambda, target 0: 4/15");
  varlambda(x, &n, &p2, w, &t2, &lambda);
  expect(lambda == 1.0, "C_varlambda, target 2: capped at 1");

  biascorrectionfactor(w, n, &h1, &h3);
  /* Assigned, so that x87 arithmetic rounds it to double before the comparison. */
  const double four_thirds = 1.0 / 0.75;
  expect(h1 == four_thirds && fabs(h3 - 16.0 / 27.0) < 1e-15, "h1 = 4/3, h3 = 16/27");
  const double fives[] = {5, 5, 5}, halves[] = {0.5, 0.5, 0.5};
  meanvarmean(fives, 3, halves, &mean, &var);
  expect(mean == 7.5 && var == 9.375, "weights used as given: mean 7.5, moment 9.375");

  compute_lambda(0, 0, &lambda);
  expect(lambda == 1.0, "cap (0, 0) = 1");
  compute_lambda(1, -0.0, &lambda);
  expect(lambda == 1.0, "cap (1, -0) = 1");
  compute_lambda(1, 2, &lambda);
  expect(lambda == 0.5, "cap (1, 2) = 0.5");
  compute_lambda(-1, 2, &lambda);
  expect(lambda == -0.5, "cap (-1, 2) = -0.5, no lower bound");
  compute_lambda(NAN, 1, &lambda);
  expect(isnan(lambda), "cap (NaN, 1) = NaN");

  printf("dll_smoke (%d-bit): %d passed, %d failed\n", (int)(8 * sizeof(void *)), passed, failed);
  FreeLibrary(lib);
  return failed == 0 ? 0 : 1;
}
