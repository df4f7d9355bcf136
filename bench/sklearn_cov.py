# scikit-learn's LedoitWolf(store_precision=False).fit(x).covariance_, the side of
# bench/r_cov_sklearn.R that is not ours (Linux: the peak is read from /proc/self/status).
#   python3 bench/sklearn_cov.py serve        reads commands on stdin, one a line, and answers
#                                             each with one line on stdout:
#                                               "data N P"  simulates x, N x P   -> "ok"
#                                               "time"      seconds per fit, over as many fits
#                                                           as take 50 ms at least
#                                               "free"      lets x go            -> "ok"
#                                               "quit"
#   python3 bench/sklearn_cov.py peak N P     one fit, in this fresh process: the peak resident
#                                             memory above what was resident once x was built
#                                             (the kernel's high-water mark reset then), in MB
# LedoitWolf shrinks towards a scaled identity, where cov_shrink() shrinks the correlations
# towards the identity and the variances towards their median: the two compare in cost, not in
# what they estimate.
import sys
import time

import numpy as np
from sklearn.covariance import LedoitWolf


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])


# Five blocks of correlated variables plus noise, as bench/r_cov_sklearn.R simulates them (with
# other random numbers: the cost does not depend on them).
def simulate(n, p):
    rng = np.random.default_rng(1)
    factors = rng.standard_normal((n, 5))
    return factors[:, np.arange(p) % 5] * 0.6 + rng.standard_normal((n, p))


def fit(x):
    return LedoitWolf(store_precision=False).fit(x).covariance_


def seconds(x):
    count = 1
    while True:
        start = time.perf_counter()
        for _ in range(count):
            fit(x)
        elapsed = time.perf_counter() - start
        if elapsed >= 0.05:
            return elapsed / count
        count *= max(2, int(np.ceil(0.06 / max(elapsed, 0.001))))


def serve():
    x = None
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "data":
            x = None
            x = simulate(int(words[1]), int(words[2]))
            fit(x)
            print("ok", flush=True)
        elif words[0] == "time":
            print("%.6f" % seconds(x), flush=True)
        elif words[0] == "free":
            x = None
            print("ok", flush=True)
        elif words[0] == "quit":
            return
        else:
            print("unknown command: " + words[0], flush=True)


def peak(n, p):
    x = simulate(n, p)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kb("VmRSS")
    covariance = fit(x)
    print("%.1f" % ((status_kb("VmHWM") - before) / 1024))
    del covariance


if sys.argv[1] == "serve":
    serve()
elif sys.argv[1] == "peak":
    peak(int(sys.argv[2]), int(sys.argv[3]))
else:
    sys.exit("unknown mode: " + sys.argv[1])
