# lambda for correlations through cross-products: the same numerator and denominator as the
# library's pairs, from the algebra of B = W^(1/2) Z, in O(n^2 p) or O(n p^2) where the pairs
# take O(n p^2) in a strict order; with a bound on its error, computed with it, and the same kind
# of bound for the pairs, so that a caller can tell which of the two to trust.

# Every sum here over n, p or n^2 terms is one of column_sums() and vector_sum(), whose trees
# are fixed by the number of terms alone (R/utils.R).

# The unit roundoff u of double arithmetic, and gamma_k = k u / (1 - k u): a result made by k
# roundings in sequence (sums of k + 1 terms, products of k factors, in any order) is within
# gamma_k of its exact value, relatively, for terms of one sign; for a sum of any signs,
# within gamma_k times the sum of the terms' absolute values. k need not be whole.
unit_roundoff <- 2^-53

rounding_gamma <- function(k) k * unit_roundoff / (1 - k * unit_roundoff)

# A bound is itself computed in floating point, with a few dozen roundings of positive terms;
# this factor covers them.
bound_margin <- 1 + 2^-40

# lambda for the correlations of the standardised columns Z from `b` = W^(1/2) Z (each row of
# Z times the square root of its weight, a plain double n x p matrix) and their weights `w`
# (positive, summing to 1), as the library's pairs define it, through the algebra of B:
#   with M = B'B, W = sum(w), r_l = sum_j b_lj^2, q_l = sum_j b_lj^4,
#   Q = sum_{j<k} M_jk^2, A = 1/2 sum_l (r_l^2 - q_l) / w_l,
#   numerator = h3 (A - (2 - W) Q), denominator = h1^2 Q, lambda = min(numerator / denominator, 1)
#   (1 where the denominator is 0; a NaN passes through; no lower bound), h1 = 1 / (1 - S) and
#   h3 = S ((h1 h1) h1) from S = sum(w^2) as vector_sum() adds it.
# Q comes by one of two routes, chosen by the shape (`route`):
#   "gram"    n < p: Q = (||G||_F^2 - sum_j M_jj^2) / 2 from the n x n Gram matrix G = B B',
#             one product of n^2 p / 2 multiply-adds, and one more of B's squares;
#   "blocks"  n >= p: half the sum of the squares of the entries of M off the diagonal, `block`
#             columns of M (p x block) at a time, so that memory stays within the data and one
#             block. Each column's sum is a tree of its own, so the block changes only what the
#             BLAS does: by default as many columns as keep a block within 2^21 doubles
#             (16 MB), the whole of M (one crossprod(), dsyrk) up to p = 1448.
# r and q come from the route's products (G's diagonal and H = (B o B)(B o B)' for "gram", one
# pass over B's rows for "blocks"): a few large BLAS calls, which a BLAS on many threads runs
# well. Every sum after the products (of their entries, over n, p or n^2 terms) is a tree of
# vector_sum() and its kin.
#
# Returns a list of
#   lambda, numerator, denominator   as above;
#   bound        a bound on |lambda - lambda_exact|, absolute (lambda may be 0), where
#                lambda_exact is the same formula in exact arithmetic on `b` and `w` as given:
#                every rounding and every cancellation of the computation is in it, the BLAS's
#                sums by their worst case gamma_k; Inf where the denominator itself is lost;
#   pairs_bound  the bound of the same kind for the library's pairs on Z (crossprod_is_accurate());
#   route        "gram" or "blocks";
#   gram         for route "gram", G = tcrossprod(b) as R computes it through the BLAS (the
#                upper triangle from dsyrk, mirrored: exactly symmetric), the matrix Q was taken
#                from; NULL otherwise.
# The bits depend on the BLAS and its thread count through its products alone (G and H, or M
# and the rows' sums of squares). A Gram matrix of the same bits under every BLAS, from slices
# of B whose products the BLAS adds exactly, costs 4 to 9 times the plain product under
# OpenBLAS or BLIS on one thread, more on many, and holds 46 bits of each row
# (`Rscript bench/r_crossprod.R slices`): the plain product it is.
cor_sums_crossprod <- function(b, w, block = cross_block_columns(ncol(b))) {
  d <- dim(b)
  n <- d[1]
  p <- d[2]
  if (!is.double(b) || length(d) != 2 || !is.double(w) || length(w) != n) {
    stop("internal error: 'b' must be a double matrix with one weight per row", call. = FALSE)
  }
  factors <- cor_bias_factors(w)
  route <- if (n < p) gram_route(b) else blocks_route(b, block)
  c(cor_crossprod_terms(route, w, factors, n, p), route[c("route", "gram")])
}

# cor_sums_crossprod() of the prepared columns `cor` (correlation_inputs()), through
# listening_call() as the library's calls go: a product of 5000 x 10^6 runs for minutes, and R
# cannot interrupt the BLAS.
crossprod_intensity <- function(cor) {
  sums <- listening_call(cor$b, crossprod_seconds, function(b) cor_sums_crossprod(b, cor$w))
  sums$lambda <- check_lambda_result(sums$lambda)
  sums
}

# The cross-products' time at a typical speed of a BLAS on one core: the product, n^2 p or
# n p^2 multiply-adds at about 4 per ns, and a few passes over B at about 1 ns per value each.
crossprod_seconds <- function(n, p) 0.25e-9 * n * p * min(n, p) + 4e-9 * n * p

# Whether the cross-products' lambda in `sums` (from cor_sums_crossprod()) is, by its bound, at
# least as accurate as the library's pairs would be: its bound is finite and no larger than the
# pairs'. Both are worst cases of one analysis; the pairs' grows with the p (p - 1) / 2 terms
# that their strict order adds one after another, the cross-products' with what their
# subtractions cancel. Where they cancel (pairs whose products z_j z_k are nearly constant:
# binary columns repeated, nearly collinear pairs), the pairs, which subtract each pair's mean
# before squaring, are the ones to take.
crossprod_is_accurate <- function(sums) {
  isTRUE(is.finite(sums$bound) && sums$bound <= sums$pairs_bound)
}

# Columns of B'B per block: p x block within 2^21 doubles.
cross_block_columns <- function(p) max(1, 2^21 %/% max(1, p))

# h1 and h3 as the library forms them from S, with S a tree over the squared weights; and the
# roundings each carries relative to its exact value from the same weights, as a count for
# rounding_gamma(), for the library's order of S (a sequence of n) and for the tree's.
cor_bias_factors <- function(w) {
  s <- vector_sum(w * w)
  h1 <- 1 / (1 - s)
  list(h1 = h1, h3 = s * ((h1 * h1) * h1), s = s,
       count = ratio_roundings(s, 1 + sum_depth(length(w))),
       count_library = ratio_roundings(s, length(w)))
}

# Roundings in h3 / h1^2 formed from S with `s_count` roundings, and in the four operations
# that make lambda of it (h3 T, h1 h1, (h1 h1) Q and the quotient): 1 - S carries S's error
# magnified by S / (1 - S), and one rounding; h1 one more; h3 = S h1^3 three more.
ratio_roundings <- function(s, s_count) {
  h1 <- s_count * max(1, s / (1 - s) * (1 + 2^-20)) + 2
  h3 <- s_count + 3 * h1 + 3
  h3 + 2 * h1 + 4
}

# Doubles per block of the pass over b that squares it: few enough BLAS calls for a BLAS on
# many threads, each of which costs it a start, and blocks (8 MB) that R allocates again from
# memory it has used before, not fresh from the kernel.
pass_block_elements <- 2^20

# The sums of squares the route of n < p takes, and Q from them: G = B B'; r_l = G_ll; and
# H = (B o B)(B o B)' summed over blocks of columns, whose diagonal holds q_l and whose entries
# sum to sum_j M_jj^2 (M_jj = sum_l b_lj^2). Then Q = (||G||_F^2 - sum_j M_jj^2) / 2, the
# sums of G's and H's entries trees of them. The bound on Q's error: G_lm is within
# gamma_p sqrt(r_l r_m) of its exact value (its terms' absolute values sum to at most that, by
# Cauchy-Schwarz), so
#   | ||G||^2 computed - exact | <= 2 gamma_p sqrt(||G||^2) sum_l r_l + gamma_p^2 (sum_l r_l)^2
# besides the tree's own rounding; H's entries, of terms of one sign, carry their relative
# error. The difference cancels as much as the diagonal outweighs the entries off it. Counts
# of roundings (rounding_gamma()): r_l a product and p - 1 sums; H_lm two squares, a product,
# the sums within a block and one per block after the first, within p + 2 in all.
gram_route <- function(b) {
  products <- gram_products(b)
  gram_sums(products$g, products$h, ncol(b))
}

# G = B B' and H = (B o B)(B o B)' of the columns `b`: sums over the columns, so that those of
# blocks of columns, added in one order, are those of the whole to rounding.
gram_products <- function(b) {
  d <- dim(b)
  p <- d[2]
  width <- max(1, pass_block_elements %/% max(1, d[1]))
  h <- 0
  for (first in seq(1, p, by = width)) {
    h <- h + tcrossprod(b[, first:min(p, first + width - 1), drop = FALSE]^2)
  }
  list(g = tcrossprod(b), h = h)
}

# What gram_route() takes from G and H, for p columns.
gram_sums <- function(g, h, p) {
  r <- diag(g)
  frobenius <- vector_sum(g * g)
  diagonal <- vector_sum(h)
  q <- (frobenius - diagonal) / 2
  counts <- list(r = p + 1, fourth = p + 2)
  trace <- upper_trace(r, counts$r)
  entries <- sum_depth(length(g)) + 2
  frobenius_up <- frobenius * (1 + rounding_gamma(entries))
  frobenius_error <- rounding_gamma(entries) * frobenius +
    2 * rounding_gamma(p + 1) * sqrt(frobenius_up) * trace + rounding_gamma(p + 1)^2 * trace^2
  diagonal_error <- rounding_gamma(counts$fourth + entries) * diagonal
  list(route = "gram", q = q, q_error = (frobenius_error + diagonal_error) / 2 +
         unit_roundoff * abs(q), r = r, fourth = diag(h), counts = counts, trace = trace,
       gram = g)
}

# The sums of squares the route of n >= p takes, and Q from them: r_l and q_l over blocks of
# rows, each row's whole sum in one BLAS call, and Q from the entries of M off the diagonal,
# `block` columns at a time (p x block). Each column's squares off the diagonal are summed down
# all p rows, so that Q is half the total: nothing is subtracted, nothing cancels, and no
# triangle is cut out of a block (the diagonal, kept as M_jj, is set to 0). The bound on Q's
# error: M_jk is within gamma_n sqrt(M_jj M_kk) of its exact value, so
#   |Q computed - exact| <= 2 gamma_n sqrt(Q) sqrt(P2) + gamma_n^2 P2,
#   P2 = sum_{j<k} M_jj M_kk <= (sum_j M_jj)^2 / 2,
# besides the two trees' rounding. Counts of roundings: r_l a square and p - 1 sums, q_l two
# more for the fourth power.
blocks_route <- function(b, block) {
  d <- dim(b)
  n <- d[1]
  p <- d[2]
  r <- fourth <- numeric(n)
  ones <- rep(1, p)
  rows <- max(1, pass_block_elements %/% max(1, p))
  for (first in seq(1, n, by = rows)) {
    i <- first:min(n, first + rows - 1)
    b2 <- b[i, , drop = FALSE]^2
    r[i] <- drop(b2 %*% ones)
    fourth[i] <- drop((b2 * b2) %*% ones)
  }
  diagonal <- off_diagonal <- numeric(p)
  for (first in if (p >= 2) seq(1, p, by = block)) {
    j <- first:min(p, first + block - 1)
    m <- if (length(j) == p) crossprod(b) else crossprod(b, b[, j, drop = FALSE])
    sums <- cross_column_sums(m, j)
    diagonal[j] <- sums$diagonal
    off_diagonal[j] <- sums$off_diagonal
  }
  blocks_sums(r, fourth, diagonal, off_diagonal, n, p)
}

# The diagonal of the columns `j` of M (`m`, p x length(j)) and the sums of their squares off it.
cross_column_sums <- function(m, j) {
  on_diagonal <- j + (seq_along(j) - 1) * nrow(m)
  diagonal <- m[on_diagonal]
  m <- m * m
  m[on_diagonal] <- 0
  list(diagonal = diagonal, off_diagonal = column_sums(m))
}

# What blocks_route() takes from the rows' sums r and q and M's diagonal and squares off it.
blocks_sums <- function(r, fourth, diagonal, off_diagonal, n, p) {
  q <- vector_sum(off_diagonal) / 2
  q_up <- q * (1 + rounding_gamma(2 * sum_depth(p) + 2))
  p2 <- upper_trace(diagonal, n)^2 / 2
  error <- rounding_gamma(2 * sum_depth(p) + 2) * q +
    2 * rounding_gamma(n + 1) * sqrt(q_up * p2) + rounding_gamma(n + 1)^2 * p2
  counts <- list(r = p + 1, fourth = p + 2)
  list(route = "blocks", q = q, q_error = error, r = r, fourth = fourth, counts = counts,
       trace = upper_trace(r, counts$r), gram = NULL)
}

# An upper bound on the exact sum of the nonnegative `values`, each computed with `count`
# roundings.
upper_trace <- function(values, count) {
  vector_sum(values) * (1 + rounding_gamma(count + sum_depth(length(values)) + 2))
}

# The numerator, the denominator and lambda from what a route gave (Q within q_error, r and q
# and their counts of roundings, an upper bound on the trace sum_l r_l) and the weights; and
# both routes' bounds.
cor_crossprod_terms <- function(route, w, factors, n, p) {
  if (p < 2) {
    # No pairs: both sums are exactly 0, lambda exactly 1, by any route.
    return(list(lambda = 1, numerator = 0, denominator = 0, bound = 0, pairs_bound = 0))
  }
  q <- route$q
  q_error <- route$q_error
  a <- fourth_moment_sum(route, w, p)
  total <- vector_sum(w)
  weight_error <- rounding_gamma(sum_depth(n) + 1) * total
  two_minus <- 2 - total
  subtracted <- two_minus * q
  t <- a$a - subtracted
  numerator <- factors$h3 * t
  denominator <- (factors$h1 * factors$h1) * q
  lambda <- capped_ratio(numerator, denominator)
  # T = A - (2 - W) Q, from A within a$error, Q within q_error and 2 - W within its own.
  two_minus_error <- weight_error + unit_roundoff * abs(two_minus)
  t_error <- a$error + abs(two_minus) * q_error + two_minus_error * (abs(q) + q_error) +
    unit_roundoff * (abs(subtracted) + abs(t))
  kappa <- factors$h3 / (factors$h1 * factors$h1)
  bound <- ratio_bound(t, t_error, q, q_error, kappa, rounding_gamma(factors$count))
  pairs <- pairs_bound(t + t_error, a$a + a$error, q, q_error, total + weight_error,
                       route$trace, kappa, factors, n, p)
  list(lambda = lambda, numerator = numerator, denominator = denominator,
       bound = bound, pairs_bound = pairs)
}

# The library's cap: 1 where the denominator is 0, a NaN as it is, no lower bound.
capped_ratio <- function(numerator, denominator) {
  if (!is.na(denominator) && denominator == 0) return(1)
  r <- numerator / denominator
  if (is.na(r) || r <= 1) r else 1
}

# A = 1/2 sum_l (r_l^2 - q_l) / w_l, the sum over pairs j < k of sum_l w_l z_lj^2 z_lk^2, and a
# bound on its error. Each row's r_l^2 - q_l cancels where one column outweighs the row's
# others. Where b_l is so small that its fourth powers underflow (a weight far below the
# others'), the row's share is itself below r_l^2 / w_l, which then bounds its error better.
fourth_moment_sum <- function(route, w, p) {
  r <- route$r
  counts <- route$counts
  difference <- r * r - route$fourth
  terms <- difference / w
  a <- vector_sum(terms) / 2
  # Absolute error of each difference: the relative errors of r^2 and q, and the underflow of
  # up to p fourth powers and p squares of b, each below the smallest subnormal.
  difference_error <- rounding_gamma(2 * counts$r + 2) * r * r +
    rounding_gamma(counts$fourth + 1) * route$fourth + unit_roundoff * abs(difference) +
    (2 * p + 2) * (1 + r) * 2^-1074
  r_up <- r * (1 + rounding_gamma(counts$r + 1)) + p * 2^-1074
  share_up <- (r_up / sqrt(w))^2
  term_error <- pmin(difference_error / w, abs(terms) + share_up) +
    unit_roundoff * abs(terms)
  depth <- sum_depth(length(w))
  error <- (vector_sum(term_error) * (1 + rounding_gamma(depth + 1)) +
              rounding_gamma(depth + 1) * vector_sum(abs(terms))) / 2
  list(a = a, error = error * bound_margin)
}

# |kappa T / Q computed - exact| from T within t_error and Q within q_error, with `rho` the
# relative error of kappa = h3 / h1^2 and of the operations that form the quotient:
#   |T'/Q' - T/Q| <= (t_error Q' + |T'| q_error) / (Q' (Q' - q_error)),
# Inf where q_error reaches Q' (the denominator may be 0). The cap, min(., 1), only shrinks it.
ratio_bound <- function(t, t_error, q, q_error, kappa, rho) {
  if (!is.finite(q) || !is.finite(t) || !(q > q_error)) return(Inf)
  kappa_up <- kappa * (1 + rho) / (1 - rho)
  quotient_error <- (t_error * q + abs(t) * q_error) / (q * (q - q_error))
  kappa_up * (quotient_error + rho * abs(t) / q) * bound_margin
}

# The same kind of bound for the library's pairs on Z = W^(-1/2) B, evaluated from the
# cross-products' sums taken at their least favourable (T at most `t_up`, Q within q_error,
# A at most `a_up`, W at most `w_up`, sum_j M_jj at most `trace`). Per pair, M = sum_l w s_l
# (s_l = z_lj z_lk) is within e_M = gamma_(n+1) sqrt(M_jj M_kk); V = sum w (s - M)^2, about the
# computed mean, within gamma_(n+3) V plus what the errors of s and M add to it:
#   2 sqrt(V E) + E,   E = sum_l w (u |s_l| + e_M)^2 <= 2 u^2 sum_l w s_l^2 + 2 W e_M^2;
# then the p (p - 1) / 2 terms are added in one sequence: gamma_(pairs) of their sum, for the
# numerator and for the denominator.
pairs_bound <- function(t_up, a_up, q, q_error, w_up, trace, kappa, factors, n, p) {
  pairs <- p * (p - 1) / 2
  t_up <- max(t_up, 0)
  q_up <- q + q_error
  q_low <- q - q_error
  mean_error2 <- rounding_gamma(n + 1)^2 * trace^2 / 2
  e <- 2 * unit_roundoff^2 * a_up + 2 * w_up * mean_error2
  v_error <- rounding_gamma(n + 3) * (sqrt(t_up) + sqrt(e))^2 + 2 * sqrt(t_up * e) + e
  t_pairs_error <- rounding_gamma(pairs + 1) * (t_up + v_error) + v_error
  q_pairs_error <- rounding_gamma(pairs + 3) * q_up + 2 * sqrt(q_up * mean_error2) + mean_error2
  if (!is.finite(q_low) || !(q_low > q_pairs_error)) return(Inf)
  rho <- rounding_gamma(factors$count_library)
  kappa_up <- kappa * (1 + rho) / (1 - rho)
  quotient_error <- (t_pairs_error * q_up + t_up * q_pairs_error) /
    (q_low * (q_low - q_pairs_error))
  kappa_up * (quotient_error + rho * t_up / q_low) * bound_margin
}
