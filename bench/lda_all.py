# scikit-learn's side of bench/lda_all.R: LinearDiscriminantAnalysis(solver="lsqr",
# shrinkage="auto") on the folds that R wrote, the fit and the prediction of the held-out
# samples timed for each fold. Prints one line per fold: correct, seconds, and the Ledoit-Wolf
# intensity of the first class's covariance (sklearn shrinks each class's own, then pools them).
#   python3 bench/lda_all.py DIR N P
import sys
import time

import numpy as np
from sklearn.covariance import ledoit_wolf_shrinkage
from sklearn.discriminant_analysis import LinearDiscriminantAnalysis
from sklearn.preprocessing import StandardScaler

directory, n, p = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
x = np.fromfile(directory + "/x.bin", dtype="<f8").reshape(n, p)
with open(directory + "/labels.txt") as f:
    labels = np.array([line.strip() for line in f])
with open(directory + "/folds.txt") as f:
    folds = np.array([int(line) for line in f])

print("fold correct seconds shrinkage")
for fold in sorted(set(folds)):
    test = folds == fold
    start = time.perf_counter()
    model = LinearDiscriminantAnalysis(solver="lsqr", shrinkage="auto")
    model.fit(x[~test], labels[~test])
    predicted = model.predict(x[test])
    seconds = time.perf_counter() - start
    # What "auto" chose for the first class, outside the timing: the intensity on the class's
    # standardised columns, as sklearn's _cov() computes it.
    first = x[~test][labels[~test] == model.classes_[0]]
    shrinkage = ledoit_wolf_shrinkage(StandardScaler().fit_transform(first))
    print(fold, int(np.sum(predicted == labels[test])), "%.6f" % seconds, "%.6f" % shrinkage)
