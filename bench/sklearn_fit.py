# scikit-learn's LedoitWolf at one size, as bench/r_fit.R's "sklearn" route measures ours: the
# fit, mahalanobis() and score() of M new rows, as one figure, with the peak resident memory
# read inside the process after the input is built (Linux).
#   python3 bench/sklearn_fit.py N P M
import sys
import time

import numpy as np
from sklearn.covariance import LedoitWolf


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])


n, p, m = (int(a) for a in sys.argv[1:4])
rng = np.random.default_rng(1)


def simulate(rows):
    factors = rng.standard_normal((rows, 5))
    return factors[:, np.arange(p) % 5] * 0.6 + rng.standard_normal((rows, p))


x = simulate(n)
newdata = simulate(m)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status_kb("VmRSS")
start = time.perf_counter()
fit = LedoitWolf().fit(x)
fit.mahalanobis(newdata)
fit.score(newdata)
seconds = time.perf_counter() - start
peak = (status_kb("VmHWM") - before) / 1024
print("%-34s %9.3f s %9.0f MB" % ("LedoitWolf fit, mahalanobis, score", seconds, peak))
