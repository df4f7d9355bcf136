# lambda for correlations through cross-products: the same numerator and denominator as the
# library's pairs, from the algebra of B = W^(1/2) Z, in O(n^2 p) or O(n p^2) where the pairs
# take O(n p^2) in a strict order; with a bound on its error, computed with it, and the same kind
# of bound for the pairs, so that a caller can tell which of the two to trust.

# ---- Fixed-order sums -----------------------------------------------------------------------

# Every sum here is one tree: the terms paired level by level, (1 + 2), (3 + 4), ..., an odd
# last term carried up to the next level as it is, until one is left. Each node then holds the
# sum of an aligned run of 2^level terms, so a term takes part in at most ceiling(log2(k))
# additions of plain doubles, in an order fixed by k alone: the same bits on every machine,
# BLAS and thread count. (R's sum(), colSums() and rowSums() add in long double, whose width
# differs between architectures; crossprod() adds in the BLAS's order.) Zeros at the end of the
# terms change nothing: a node that pairs a sum with them holds it unchanged, as a carry would.

# Terms per block (512 KB): the pairing of a block runs in the cache, and R's temporaries stay
# below the size that each allocation maps fresh from the kernel.
sum_block_elements <- 2^16

# The sum of the vector x (0 for no terms).
pairwise_sum <- function(x) {
  k <- length(x)
  if (k == 0) return(0)
  while (k > 1) {
    h <- k %/% 2
    i <- 2L * seq_len(h)
    y <- x[i - 1L] + x[i]
    x <- if (k > 2 * h) c(y, x[k]) else y
    k <- length(x)
  }
  x[[1]]
}

# The sums down the rows of the n x p matrix m: p values, one per column, each the tree of
# its n terms. Blocks of columns change no bit: the columns' trees are independent.
pairwise_col_sums <- function(m) {
  d <- dim(m)
  width <- max(1, sum_block_elements %/% max(1, d[1]))
  if (d[2] <= width) return(stats::setNames(column_trees(m), colnames(m)))
  sums <- numeric(d[2])
  for (first in seq(1, d[2], by = width)) {
    j <- first:min(d[2], first + width - 1)
    sums[j] <- column_trees(m[, j, drop = FALSE])
  }
  stats::setNames(sums, colnames(m))
}

# The sums across the columns of the n x p matrix m: n values, one per row, each the tree of
# its p terms. Blocks of 2^L columns are aligned runs, whose sums are the nodes the whole tree
# would build from them: blocking changes no bit here either.
pairwise_row_sums <- function(m) {
  d <- dim(m)
  width <- 2^floor(log2(max(1, sum_block_elements / max(1, d[1]))))
  if (d[2] <= width || width == 1) return(stats::setNames(row_trees(m), rownames(m)))
  blocks <- ceiling(d[2] / width)
  nodes <- matrix(0, d[1], blocks)
  for (b in seq_len(blocks)) {
    nodes[, b] <- row_trees(m[, ((b - 1) * width + 1):min(d[2], b * width), drop = FALSE])
  }
  stats::setNames(pairwise_row_sums(nodes), rownames(m))
}

column_trees <- function(m) {
  k <- nrow(m)
  if (k == 0) return(numeric(ncol(m)))
  while (k > 1) {
    h <- k %/% 2
    i <- 2L * seq_len(h)
    y <- m[i - 1L, , drop = FALSE] + m[i, , drop = FALSE]
    m <- if (k > 2 * h) rbind(y, m[k, , drop = FALSE]) else y
    k <- nrow(m)
  }
  as.vector(m)
}

row_trees <- function(m) {
  k <- ncol(m)
  if (k == 0) return(numeric(nrow(m)))
  while (k > 1) {
    h <- k %/% 2
    i <- 2L * seq_len(h)
    y <- m[, i - 1L, drop = FALSE] + m[, i, drop = FALSE]
    m <- if (k > 2 * h) cbind(y, m[, k, drop = FALSE]) else y
    k <- ncol(m)
  }
  as.vector(m)
}

# Additions a term takes part in, at most, in a tree of k terms.
tree_depth <- function(k) if (k <= 1) 0 else ceiling(log2(k))

# ---- Rounding -------------------------------------------------------------------------------

# The unit roundoff u of double arithmetic, and gamma_k = k u / (1 - k u): a result made by k
# roundings in sequence (sums of k + 1 terms, products of k factors, in any order) is within
# gamma_k of its exact value, relatively, for terms of one sign; for a sum of any signs,
# within gamma_k times the sum of the terms' absolute values. k need not be whole.
unit_roundoff <- 2^-53
rounding_gamma <- function(k) k * unit_roundoff / (1 - k * unit_roundoff)

# A bound is itself computed in floating point, with a few dozen roundings of positive terms;
# this factor covers them.
bound_margin <- 1 + 2^-40

# ---- lambda through cross-products ------------------------------------------------------------

# lambda for the correlations of the standardised columns Z from `b` = W^(1/2) Z (each row of
# Z times the square root of its weight, a plain double n x p matrix) and their weights `w`
# (positive, summing to 1), as the library's pairs define it, through the algebra of B:
#   with M = B'B, W = sum(w), r_l = sum_j b_lj^2, q_l = sum_j b_lj^4,
#   Q = sum_{j<k} M_jk^2, A = 1/2 sum_l (r_l^2 - q_l) / w_l,
#   numerator = h3 (A - (2 - W) Q), denominator = h1^2 Q, lambda = min(numerator / denominator, 1)
#   (1 where the denominator is 0; a NaN passes through; no lower bound), h1 = 1 / (1 - S) and
#   h3 = S ((h1 h1) h1) from S = sum(w^2) as pairwise_sum() adds it.
# Q comes by one of two routes, chosen by the shape (`route`):
#   "gram"    n < p: Q = (||G||_F^2 - sum_j M_jj^2) / 2 from the n x n Gram matrix G = B B',
#             one product of n^2 p / 2 multiply-adds;
#   "blocks"  n >= p: half the sum of the squares of the entries of M off the diagonal, `block`
#             columns of M (p x block) at a time, so that memory stays within the data and one
#             block. Each column's sum is a tree of its own, so the block changes only what the
#             BLAS does: by default as many columns as keep a block within 2^21 doubles
#             (16 MB), the whole of M (one crossprod(), dsyrk) up to p = 1448.
# r, q and sum_l M_ll... come from one pass over B in blocks of columns, the row and column sums
# of its squares taken by the BLAS; everything after the products (the sums of their entries,
# over n, p or n^2 terms) is a tree of pairwise_sum() and its kin.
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
# The bits depend on the BLAS and its thread count through its products alone (G or M, and the
# sums of squares); a product split into slices that the BLAS adds exactly cost 3 to 13 times
# the plain one (bench/r_crossprod.R), so the plain one it is.
cor_sums_crossprod <- function(b, w, block = cross_block_columns(ncol(b))) {
  d <- dim(b)
  n <- d[1]
  p <- d[2]
  if (!is.double(b) || length(d) != 2 || !is.double(w) || length(w) != n) {
    stop("internal error: 'b' must be a double matrix with one weight per row", call. = FALSE)
  }
  factors <- cor_bias_factors(w)
  squares <- sums_of_squares(b)
  off <- if (n < p) gram_off_diagonal(b, squares) else blocks_off_diagonal(b, squares, block)
  sums <- cor_crossprod_terms(squares, w, off$q, off$error, factors, n, p)
  sums$route <- if (n < p) "gram" else "blocks"
  sums$gram <- off$gram
  sums
}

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
  s <- pairwise_sum(w * w)
  h1 <- 1 / (1 - s)
  list(h1 = h1, h3 = s * ((h1 * h1) * h1), s = s,
       count = ratio_roundings(s, 1 + tree_depth(length(w))),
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

# One pass over b, `sum_block_elements` at a time: r and q (n values: the row sums of b^2 and
# b^4) and m (p values: the column sums of b^2, the diagonal of M), each block's sums taken by
# the BLAS and the blocks' added in their order. The roundings in each (rounding_gamma()
# counts): r a square, at most `width` - 1 sums in a block and one per block after the first,
# within p + 1 in all; q two more for the fourth power; m a square and n - 1 sums.
sums_of_squares <- function(b) {
  d <- dim(b)
  width <- max(1, sum_block_elements %/% max(1, d[1]))
  ones_rows <- rep(1, d[1])
  r <- q <- numeric(d[1])
  m <- numeric(d[2])
  firsts <- if (d[2] > 0) seq(1, d[2], by = width) else integer(0)
  for (first in firsts) {
    j <- first:min(d[2], first + width - 1)
    b2 <- b[, j, drop = FALSE]^2
    ones <- rep(1, length(j))
    r <- r + drop(b2 %*% ones)
    q <- q + drop((b2 * b2) %*% ones)
    m[j] <- drop(ones_rows %*% b2)
  }
  list(r = r, q = q, m = m, r_count = d[2] + 1, q_count = d[2] + 2, m_count = d[1])
}

# Q by the Gram matrix G = B B' (n < p) and a bound on its error. ||G||_F^2 and sum_j M_jj^2
# are trees of their squares; G_lm is within gamma_p sqrt(r_l r_m) of its exact value (its
# terms' absolute values sum to at most that, by Cauchy-Schwarz), so
#   | ||G||^2 computed - exact | <= 2 gamma_p sqrt(||G||^2) sum_l r_l + gamma_p^2 (sum_l r_l)^2
# besides the tree's own rounding; sum_j M_jj^2 carries its terms' relative error. Their
# difference cancels as much as the diagonal outweighs the entries off it.
gram_off_diagonal <- function(b, squares) {
  p <- ncol(b)
  g <- tcrossprod(b)
  frobenius <- pairwise_sum(g * g)
  diagonal <- pairwise_sum(squares$m * squares$m)
  q <- (frobenius - diagonal) / 2
  trace <- upper_trace(squares$r, squares$r_count)
  frobenius_up <- frobenius * (1 + rounding_gamma(tree_depth(length(g)) + 2))
  frobenius_error <- rounding_gamma(tree_depth(length(g)) + 2) * frobenius +
    2 * rounding_gamma(p + 1) * sqrt(frobenius_up) * trace + rounding_gamma(p + 1)^2 * trace^2
  diagonal_error <- rounding_gamma(2 * squares$m_count + tree_depth(p) + 3) * diagonal
  list(q = q, error = (frobenius_error + diagonal_error) / 2 + unit_roundoff * abs(q), gram = g)
}

# Q by the entries of M off the diagonal (n >= p), `block` columns at a time, and a bound on
# its error. Each column's squares off the diagonal are summed down all p rows, so that Q is
# half the total: nothing is subtracted, nothing cancels, and no triangle is cut out of a
# block (the diagonal is set to 0, p values). M_jk is within gamma_n sqrt(M_jj M_kk) of its
# exact value, so
#   |Q computed - exact| <= 2 gamma_n sqrt(Q) sqrt(P2) + gamma_n^2 P2,
#   P2 = sum_{j<k} M_jj M_kk <= (sum_j M_jj)^2 / 2,
# besides the two trees' rounding.
blocks_off_diagonal <- function(b, squares, block) {
  n <- nrow(b)
  p <- ncol(b)
  column_sums <- numeric(p)
  for (first in seq(1, p, by = block)) {
    j <- first:min(p, first + block - 1)
    m <- if (length(j) == p) crossprod(b) else crossprod(b, b[, j, drop = FALSE])
    m <- m * m
    m[j + (seq_along(j) - 1) * p] <- 0
    column_sums[j] <- pairwise_col_sums(m)
  }
  q <- pairwise_sum(column_sums) / 2
  q_up <- q * (1 + rounding_gamma(2 * tree_depth(p) + 2))
  p2 <- upper_trace(squares$m, squares$m_count)^2 / 2
  error <- rounding_gamma(2 * tree_depth(p) + 2) * q +
    2 * rounding_gamma(n + 1) * sqrt(q_up * p2) + rounding_gamma(n + 1)^2 * p2
  list(q = q, error = error, gram = NULL)
}

# An upper bound on the exact sum of the nonnegative `values`, each computed with `count`
# roundings.
upper_trace <- function(values, count) {
  pairwise_sum(values) * (1 + rounding_gamma(count + tree_depth(length(values)) + 2))
}

# The numerator, the denominator and lambda from Q (`q`, within `q_error`), the sums of
# squares and the weights; and both routes' bounds.
cor_crossprod_terms <- function(squares, w, q, q_error, factors, n, p) {
  if (p < 2) {
    # No pairs: both sums are exactly 0, lambda exactly 1, by any route.
    return(list(lambda = 1, numerator = 0, denominator = 0, bound = 0, pairs_bound = 0))
  }
  a <- fourth_moment_sum(squares, w, p)
  total <- pairwise_sum(w)
  weight_error <- rounding_gamma(tree_depth(n) + 1) * total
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
                       upper_trace(squares$m, squares$m_count), kappa, factors, n, p)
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
fourth_moment_sum <- function(squares, w, p) {
  r <- squares$r
  difference <- r * r - squares$q
  terms <- difference / w
  a <- pairwise_sum(terms) / 2
  # Absolute error of each difference: the relative errors of r^2 and q, and the underflow of
  # up to p fourth powers and p squares of b, each below the smallest subnormal.
  difference_error <- rounding_gamma(2 * squares$r_count + 2) * r * r +
    rounding_gamma(squares$q_count + 1) * squares$q + unit_roundoff * abs(difference) +
    (2 * p + 2) * (1 + r) * 2^-1074
  r_up <- r * (1 + rounding_gamma(squares$r_count + 1)) + p * 2^-1074
  share_up <- (r_up / sqrt(w))^2
  term_error <- pmin(difference_error / w, abs(terms) + share_up) +
    unit_roundoff * abs(terms)
  depth <- tree_depth(length(w))
  error <- (pairwise_sum(term_error) * (1 + rounding_gamma(depth + 1)) +
              rounding_gamma(depth + 1) * pairwise_sum(abs(terms))) / 2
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
  quotient_error <- (t_pairs_error * q_up + t_up * q_pairs_error) / (q_low * (q_low - q_pairs_error))
  kappa_up * (quotient_error + rho * t_up / q_low) * bound_margin
}
