# Data on disk, read by blocks: HDF5 files written by HDF5Array in a temporary folder, fitted
# and answered against the same data in memory; the same bits on every backend.

skip_if_not_installed("HDF5Array")
skip_if_not_installed("BiocParallel")

# BPPARAM = NULL takes the registered backend: serial here, but where a test says otherwise.
BiocParallel::register(BiocParallel::SerialParam(), default = TRUE)

folder <- tempfile("veltrum-blocks-")
dir.create(folder)
on_disk <- local({
  count <- 0
  function(x) {
    count <<- count + 1
    HDF5Array::writeHDF5Array(x, file.path(folder, sprintf("x%d.h5", count)), "x",
                              with.dimnames = TRUE)
  }
})

# Small blocks, so that a few dozen columns or rows make several, the last one short.
small_blocks <- function(code, bytes) {
  old <- options(veltrum.block_size = bytes)
  on.exit(options(old))
  code
}

block_data <- function(seed, n, p, mean = 0) {
  set.seed(seed)
  x <- matrix(rnorm(n * p, mean, 2), n, p, dimnames = list(NULL, sprintf("v%d", seq_len(p))))
  x[, 2] <- x[, 2] * 1e-70
  x
}

block_cases <- list(
  # 7 columns a block at n = 20: 50 columns in 8 blocks, the last of 1.
  "wide, weighted" = list(x = block_data(1, 20, 50, 3), weights = runif(20), bytes = 8 * 20 * 7),
  "wide, missing values" = list(x = replace(block_data(2, 25, 40), c(3, 60, 61), NA),
                                na.rm = TRUE, bytes = 8 * 25 * 9),
  "wide, one block" = list(x = block_data(3, 15, 30), bytes = 2^20),
  # 16 rows a block at p = 6: 150 rows in 10 blocks; the columns far from 0 are centred twice.
  "tall, weighted, missing values" = list(x = replace(block_data(4, 150, 6, 1e8), c(7, 400), NA),
                                          weights = c(0, runif(149)), na.rm = TRUE,
                                          bytes = 8 * 6 * 20),
  "tall, given intensities" = list(x = block_data(5, 60, 5), lambda = 0.2, lambda_var = 0.4,
                                   target = 3, bytes = 8 * 5 * 8)
)

# BiocParallel's forked and socket backends listen on a random port, which another process on
# the machine may hold at that moment: a backend is started again on another where it could not
# be. Where the call starts its own backend, `again` retries the call on that error alone.
started <- function(make) {
  for (attempt in 1:5) {
    param <- make()
    up <- tryCatch(suppressWarnings(BiocParallel::bpstart(param)), error = function(e) NULL)
    if (!is.null(up)) return(param)
  }
  stop("no backend could be started on any of five ports")
}
again <- function(f) {
  for (attempt in 1:5) {
    result <- tryCatch(suppressWarnings(f()), error = identity)
    if (!inherits(result, "error") ||
        !grepl("cannot open the connection", conditionMessage(result))) break
  }
  if (inherits(result, "error")) stop(result)
  result
}

fit_case <- function(case, x) {
  shrinkage(x, case$weights, case$lambda, case$lambda_var, case$target, na.rm = isTRUE(case$na.rm))
}

test_that("a fit of data on disk and its answers are those of the data in memory", {
  for (label in names(block_cases)) {
    case <- block_cases[[label]]
    x <- case$x
    h <- on_disk(x)
    p <- ncol(x)
    memory <- fit_case(case, x)
    disk <- small_blocks(fit_case(case, h), case$bytes)
    # The preparation measures each column as in memory, by blocks of columns or by trees of
    # blocks of rows: the same bits.
    expect_identical(disk$location, memory$location, label = label)
    expect_identical(disk$var, memory$var, label = label)
    expect_identical(disk$n_used, memory$n_used, label = label)
    if (is.null(case$lambda)) {
      # lambda by the cross-products, within their bound of the exact value (and the pairs'
      # where the fit in memory took them).
      sums <- veltrum:::cor_sums_crossprod(memory$cor$b, memory$cor$w)
      expect_lte(abs(disk$lambda - memory$lambda), 2 * sums$bound + sums$pairs_bound)
      expect_identical(attr(disk$estimates$cor, "method"), "crossprod")
      expect_equal(disk$lambda_var, memory$lambda_var, tolerance = 1e-12, label = label)
      expect_equal(small_blocks(corlambda(h, case$weights, na.rm = isTRUE(case$na.rm)),
                                case$bytes), disk$estimates$cor, ignore_attr = "n_used",
                   label = label)
      expect_equal(small_blocks(varlambda(h, case$weights, na.rm = isTRUE(case$na.rm)),
                                case$bytes), varlambda(disk), tolerance = 1e-12,
                   ignore_attr = "n_used", label = label)
    } else {
      expect_identical(disk[c("lambda", "lambda_var", "target")],
                       memory[c("lambda", "lambda_var", "target")])
    }
    # Every answer once the fit's lambda is the one in memory: each then differs by the sums'
    # order alone.
    disk <- small_blocks(shrinkage(h, case$weights, memory$lambda, memory$lambda_var,
                                   memory$target, na.rm = isTRUE(case$na.rm)), case$bytes)
    set.seed(9)
    y <- matrix(rnorm(4 * p, mean(x, na.rm = TRUE), 2), 4, dimnames = list(NULL, colnames(x)))
    hy <- on_disk(y)
    b <- cbind(seq_len(p), 1)
    small_blocks({
      expect_equal(var_shrink(disk), var_shrink(memory), label = label)
      expect_equal(determinant(disk), determinant(memory), tolerance = 1e-12, label = label)
      expect_equal(solve(disk, b), solve(memory, b), tolerance = 1e-12, label = label)
      expect_equal(mahalanobis_shrink(disk), mahalanobis_shrink(memory), tolerance = 1e-12,
                   label = label)
      expect_equal(mahalanobis_shrink(disk, hy), mahalanobis_shrink(memory, y),
                   tolerance = 1e-12, label = label)
      expect_equal(logLik(disk, y), logLik(memory, y), tolerance = 1e-12, label = label)
      expect_equal(whiten_shrink(disk), whiten_shrink(memory), tolerance = 1e-12, label = label)
      expect_equal(whiten_shrink(disk, y), whiten_shrink(memory, y), tolerance = 1e-12,
                   label = label)
      file <- file.path(folder, sprintf("white-%s.h5", make.names(label)))
      white <- whiten_shrink(disk, hy, filepath = file, name = "white")
      expect_s4_class(white, "DelayedMatrix")
      expect_identical(HDF5Array::path(white), normalizePath(file))
      expect_equal(as.matrix(white), whiten_shrink(memory, y), tolerance = 1e-12, label = label)
      expect_equal(cor_shrink_power(disk, b, 0.5), cor_shrink_power(memory, b, 0.5),
                   tolerance = 1e-12, label = label)
      # A block of the p x p answers, from the columns read alone.
      j <- c(p, 2, 1)
      for (answer in list(cor_shrink, cov_shrink, precision_shrink, pcor_shrink)) {
        expect_equal(answer(disk, columns = j), answer(memory, columns = j), tolerance = 1e-12,
                     label = label)
      }
    }, case$bytes)
  }
})

test_that("new rows on disk are answered by a fit in memory", {
  x <- block_data(6, 12, 40)
  fit <- shrinkage(x)
  y <- block_data(7, 5, 40)
  small_blocks({
    expect_equal(mahalanobis_shrink(fit, on_disk(y)), mahalanobis_shrink(fit, y),
                 tolerance = 1e-12)
    expect_equal(whiten_shrink(fit, t(on_disk(t(y)))), whiten_shrink(fit, y), tolerance = 1e-12)
  }, 8 * 12 * 6)
})

test_that("the same bits in the session, on forked workers and on socket workers", {
  x <- block_data(8, 30, 200, 5)
  h <- on_disk(x)
  y <- block_data(9, 3, 200, 5)
  # 13 columns a block: 16 blocks, the last of 5, on 2 workers.
  small_blocks({
    serial <- shrinkage(h, weights = seq_len(30))
    on_forks <- started(function() BiocParallel::MulticoreParam(2))
    on_sockets <- started(function() BiocParallel::SnowParam(2))
    forked <- shrinkage(h, weights = seq_len(30), BPPARAM = on_forks)
    sockets <- shrinkage(h, weights = seq_len(30), BPPARAM = on_sockets)
    parts <- c("location", "lambda", "lambda_var", "target", "var", "variances", "factor")
    expect_identical(forked[parts], serial[parts])
    expect_identical(sockets[parts], serial[parts])
    # The answers read by blocks on the fit's own backend.
    expect_identical(mahalanobis_shrink(forked, y), mahalanobis_shrink(serial, y))
    expect_identical(solve(forked, rep(1, 200)), solve(serial, rep(1, 200)))
    # The registered backend is the default.
    BiocParallel::register(on_forks, default = TRUE)
    registered <- shrinkage(h, weights = seq_len(30))
    BiocParallel::register(BiocParallel::SerialParam(), default = TRUE)
    expect_identical(registered$cor$source$BPPARAM, on_forks)
    expect_identical(registered[parts], serial[parts])
    BiocParallel::bpstop(on_forks)
    BiocParallel::bpstop(on_sockets)
  }, 8 * 30 * 13)
})

test_that("an error in a worker reaches the caller, and no worker is left", {
  x <- block_data(10, 10, 60)
  file <- file.path(folder, "gone.h5")
  h <- HDF5Array::writeHDF5Array(x, file, "x")
  unlink(file)
  me <- ps::ps_handle()
  # Children of earlier tests are not this call's workers.
  before <- vapply(ps::ps_children(me), ps::ps_pid, 0L)
  workers <- function() {
    Filter(function(child) !ps::ps_pid(child) %in% before && ps::ps_is_running(child),
           ps::ps_children(me))
  }
  expect_error(again(function() {
    small_blocks(shrinkage(h, BPPARAM = BiocParallel::MulticoreParam(2)), 8 * 10 * 7)
  }), "gone.h5|does not exist|HDF5")
  deadline <- Sys.time() + 5
  while (length(workers()) && Sys.time() < deadline) Sys.sleep(0.05)
  expect_length(workers(), 0)
})

test_that("bad input on disk gives the error it gives in memory", {
  env <- bad_input$env
  disk <- new.env(parent = env)
  matrices <- c("x", "with_na", "with_inf", "constant")
  for (name in matrices) assign(name, on_disk(get(name, env)), disk)
  on_matrix <- function(call) is.symbol(call[[2]]) && as.character(call[[2]]) %in% matrices
  cases <- Filter(function(case) on_matrix(case[[1]]), bad_input$cases)
  expect_gt(length(cases), 20)
  for (case in cases) {
    expected <- tryCatch(eval(case[[1]], env), error = conditionMessage)
    expect_error(eval(case[[1]], disk), expected, fixed = TRUE, label = deparse(case[[1]]))
  }
  x <- on_disk(block_data(11, 10, 30))
  text <- on_disk(matrix(letters[1:20], 5))
  refused <- list(
    list(quote(corlambda(x, method = "pairs")), "method = \"pairs\" cannot read 'x' by blocks"),
    list(quote(cor_shrink(x)), "cor_shrink\\(\\) of data on disk would be a p x p matrix of 7.2e-06 GB"),
    list(quote(precision_shrink(shrinkage(x))), "precision_shrink\\(\\) of data on disk"),
    list(quote(solve(shrinkage(x))), "precision_shrink\\(\\) of data on disk"),
    list(quote(pcor_shrink(x)), "pcor_shrink\\(\\) of data on disk"),
    list(quote(cov_shrink(x)), "cov_shrink\\(\\) of data on disk"),
    list(quote(corlambda(text)), "'x' must be a numeric matrix or data frame, not a character matrix"),
    list(quote(shrinkage(x, BPPARAM = 2)), "'BPPARAM' must be NULL or a BiocParallel backend"),
    list(quote(mahalanobis_shrink(shrinkage(x), on_disk(matrix(1, 2, 29)))),
         "'newdata' must have the fit's 30 columns, not 29"),
    list(quote(mahalanobis_shrink(shrinkage(x), on_disk(replace(matrix(1, 2, 30), 45, NaN)))),
         "'newdata' must not contain NA, NaN or infinite values: column 23 does")
  )
  for (case in refused) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("groups and the whole p x p answers are refused on disk, saying what to give", {
  h <- on_disk(block_data(10, 10, 30))
  expect_error(shrinkage(h, groups = rep(1:2, 5)), "'groups' is for data in memory")
  expect_error(cov_shrink(h), "p x p matrix of .* GB \\(p = 30\\).*columns = ")
  expect_error(mahalanobis_shrink(shrinkage(block_data(11, 10, 30), groups = rep(1:2, 5)), h,
                                  groups = rep(1, 10)),
               "read by blocks for a fit without groups")
})

test_that("a task's function is sent without the frame of its caller", {
  source <- list(data = NULL, packages = character(0), rows = NULL)
  # Each made where a vector of 8 MB lies beside the arguments it is given.
  made <- list(
    wide = function() { big <- numeric(1e6); w <- rep(0.1, 10); veltrum:::wide_task(source, w) },
    tall = function() {
      big <- numeric(1e6); w <- rep(0.1, 10)
      veltrum:::tall_task(source, w, "moments", list())
    },
    missing = function() { big <- numeric(1e6); rows <- 1:10; veltrum:::missing_task(source, rows, "rows") }
  )
  for (name in names(made)) {
    expect_lt(length(serialize(made[[name]](), NULL)), 1e5, label = name)
  }
})
