# Long corlambda() calls, side by side in one run:
# - the time from SIGINT to the prompt at n = 100, p = 30000, forked (as shipped) and inline;
# - the forked route's own cost against inline at calls of about 2 s and 10 s, with and without
#   the progress bar, and at tiny calls forced to fork, in a small session and in one that holds
#   2 GB; with a second library, for its veltrum too, round by round beside this one;
# - the bar's honesty at n = 40 and p from 10,000 to 200,000: the call's time, the predicted
#   time, and the true share of the call's time when the bar first reads 50 % or more, beside
#   the share that the prediction made before the cache model (linear in the pairs, scaled by
#   the same measured speed) would have given, 0.5 predicted / actual.
#   Rscript bench/r_interrupt.R [ROUNDS] [OTHER_LIBRARY]
# Child modes, each in a process of its own:
#   --sigint FORK P          prints "started", then the interrupted call's answer and time
#   --cost P ROUTE           one call by ROUTE: its seconds and its own cost (see timed())
#   --tiny MB                the mean time of a tiny call, forked and inline, beside MB of data
# VELTRUM_BENCH_P (a comma-separated list) replaces the honesty table's p; empty, it skips it.
args <- commandArgs(trailingOnly = TRUE)
library(veltrum)

now <- function() as.double(Sys.time())

# The standardised columns Z the library takes, and their weights, as either version of the
# package prepares them (the one before the cross-products took the preparation's `cor`).
prepared_columns <- function(x) {
  ns <- asNamespace("veltrum")
  if ("cor" %in% names(formals(ns$prepare_data))) {
    return(ns$correlation_inputs(ns$prepare_data(x, NULL, FALSE, cor = TRUE)))
  }
  cor <- ns$correlation_inputs(list2env(ns$prepare_data(x, NULL, FALSE)))
  list(x = cor$b / sqrt(cor$w), w = cor$w)
}

# corlambda() by the library's pairs, the long call these measure, in either version.
pairs_lambda <- function(x) {
  if ("method" %in% names(formals(corlambda))) corlambda(x, method = "pairs") else corlambda(x)
}

# One call of the library on prepared columns, by the route corlambda() takes, timed from
# outside and, inside the call that returns the result (in the child when forked), around the
# .C call itself: the difference is the route's own cost, which a busy machine's noise in the
# library's speed does not hide. Also the bar's steps, the fraction shown and when.
steps <- new.env()
timed <- function(x, route) {
  options(veltrum.fork = route != "inline", veltrum.progress = route == "forked, bar")
  prepared <- prepared_columns(x)
  run <- function(x) {
    started <- now()
    k <- veltrum:::library_counts(x, prepared$w)
    lambda <- .C("C_corlambda", x, k[1], k[2], prepared$w, 0, lambda = double(1),
                 PACKAGE = "veltrum")$lambda
    c(lambda, now() - started)
  }
  assign("seen", NULL, steps)
  started <- now()
  native <- suppressMessages(veltrum:::listening_call(prepared$x, veltrum:::cor_seconds, run))[2]
  ended <- now()
  seen <- get("seen", steps)
  half <- if (!is.null(seen) && any(seen[, 2] >= 0.5)) seen[which(seen[, 2] >= 0.5)[1], 1]
  c(seconds = ended - started, route = ended - started - native,
    share = if (is.null(half)) NA else (half - started) / (ended - started))
}

if (length(args) && args[1] == "--sigint") {
  options(veltrum.fork = as.logical(args[2]))
  set.seed(1)
  x <- matrix(rnorm(100 * as.integer(args[3])), 100)
  cat("started\n")
  seen <- tryCatch({ pairs_lambda(x); "returned" }, interrupt = function(e) "interrupted")
  cat(seen, sprintf("%.4f", now()), "\n")
  quit(save = "no")
}

if (length(args) && args[1] == "--cost") {
  # Loaded once a session, at its first bar: not a cost of each call.
  if (args[3] == "forked, bar") loadNamespace("cli")
  set.seed(1)
  x <- matrix(rnorm(100 * as.integer(args[2])), 100)
  cat(timed(x, args[3])[1:2], "\n")
  quit(save = "no")
}

if (length(args) && args[1] == "--tiny") {
  held <- numeric(as.double(args[2]) * 2^20 / 8) + 1
  x <- matrix(sin(1:200), 10)
  mean_ms <- function(fork) {
    options(veltrum.fork = fork)
    pairs_lambda(x)
    1000 * system.time(for (i in 1:50) pairs_lambda(x))[["elapsed"]] / 50
  }
  cat(mean_ms(TRUE), mean_ms(FALSE), "\n")
  quit(save = "no")
}

rounds <- if (length(args)) as.integer(args[1]) else 3
other <- if (length(args) > 1) args[2]
libraries <- c(this = "", other = other)
rscript <- file.path(R.home("bin"), "Rscript")

# Rscript on this script in a mode of its own, with `library` first on the library path.
child <- function(library, ...) {
  env <- if (nzchar(library)) paste0("R_LIBS=", library, ":", Sys.getenv("R_LIBS"))
  out <- system2(rscript, c("--vanilla", "bench/r_interrupt.R", ...), stdout = TRUE,
                 env = env)
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
}

# Seconds from SIGINT to the line the child prints once the call has handed back control.
sigint_to_prompt <- function(fork, p, after = 2) {
  proc <- processx::process$new(rscript, c("--vanilla", "bench/r_interrupt.R", "--sigint",
                                           fork, p),
                                stdout = "|", stderr = "2>&1", cleanup = TRUE)
  on.exit(proc$kill())
  line <- function() {
    repeat {
      proc$poll_io(-1)
      got <- proc$read_output_lines(n = 1)
      if (length(got)) return(strsplit(got, " ")[[1]])
    }
  }
  stopifnot(line()[1] == "started")
  Sys.sleep(after)
  sent <- now()
  proc$interrupt()
  answer <- line()
  proc$wait()
  c(seconds = as.double(answer[2]) - sent, interrupted = answer[1] == "interrupted")
}

cat("SIGINT 2 s into corlambda() at n = 100, p = 30000, seconds to the prompt:\n")
for (fork in c(TRUE, FALSE)) {
  got <- vapply(seq_len(if (fork) rounds + 2 else 1), function(i) sigint_to_prompt(fork, 30000),
                c(0, 0))
  cat(sprintf("  %-7s  median %.3f s  max %.3f s  (%d runs; R's interrupt seen in %d)\n",
              if (fork) "forked" else "inline", median(got[1, ]), max(got[1, ]), ncol(got),
              sum(got[2, ])))
}

# The sizes for about 2 s and 10 s at this machine's speed, from the fastest of three calls of
# known size.
set.seed(1)
probe <- matrix(rnorm(100 * 4000), 100)
rate <- min(replicate(3, system.time(pairs_lambda(probe))[["elapsed"]])) / (100 * 4000^2 / 2)
routes <- c("inline", "forked", "forked, bar")
cat("\nthe route's own cost beside the native call, medians of", rounds, "rounds, routes and",
    "libraries alternating (each call in a process of its own):\n")
for (target in c(2, 10)) {
  p <- round(uniroot(function(p) rate / 0.3e-9 * veltrum:::cor_seconds(100, p) - target,
                     c(100, 1e6))$root)
  got <- array(NA, c(rounds, length(libraries), length(routes), 2))
  for (r in seq_len(rounds)) for (l in seq_along(libraries)) for (i in seq_along(routes)) {
    got[r, l, i, ] <- child(libraries[[l]], "--cost", p, shQuote(routes[i]))
  }
  for (l in seq_along(libraries)) {
    s <- apply(got[, l, , 1, drop = FALSE], 3, median)
    cost <- apply(got[, l, , 2, drop = FALSE], 3, median)
    cat(sprintf("  n = 100, p = %5d, %-5s  calls %s;  own cost %s\n", p, names(libraries)[l],
                paste(sprintf("%.2f s", s), collapse = ", "),
                paste(sprintf("%.1f ms", 1000 * cost), collapse = ", ")))
  }
}
cat("  (routes: ", paste(routes, collapse = ", "), ")\n", sep = "")

cat("\na tiny call (10 x 20) forced to fork, against inline, ms each (mean of 50):\n")
for (mb in c(0, 2048)) for (lib in names(libraries)) {
  got <- child(libraries[[lib]], "--tiny", mb)
  cat(sprintf("  beside %4d MB, %-5s  forked %.2f ms, inline %.2f ms\n", mb, lib, got[1], got[2]))
}

# The bar's steps, and the speed the call measured on its first columns.
invisible(suppressMessages({
  trace("progress_show", where = asNamespace("veltrum"), print = FALSE,
        tracer = quote(assign("seen", rbind(get("seen", steps), c(now(), fraction)), steps)))
  trace("measured_speed", where = asNamespace("veltrum"), print = FALSE,
        exit = quote(assign("speed", returnValue(), steps)))
}))
linear_seconds <- function(n, p) 0.3e-9 * n * p * (p - 1) / 2

sizes <- as.numeric(strsplit(Sys.getenv("VELTRUM_BENCH_P",
                                        "10000,20000,50000,100000,150000,200000"),
                             ",")[[1]])
cat("\nthe bar's honesty at n = 40: the true share of the call's time when it first reads 50 %,",
    "\nand what the prediction linear in the pairs would have given, 0.5 predicted / actual:\n")
cat(sprintf("  %6s  %9s  %9s  %7s   %s\n", "p", "seconds", "predicted", "share", "linear's"))
for (p in sizes) {
  set.seed(1)
  x <- matrix(rnorm(40 * p), 40)
  assign("speed", NA, steps)
  got <- timed(x, "forked, bar")
  speed <- get("speed", steps)
  if (is.na(speed)) {
    cat(sprintf("  %6d  %8.1fs  no bar: predicted below 2 s\n", as.integer(p), got[["seconds"]]))
    next
  }
  predicted <- speed * veltrum:::cor_seconds(40, p)
  linear <- speed * linear_seconds(40, p)
  cat(sprintf("  %6d  %8.1fs  %8.1fs  %7.2f   %.2f\n", as.integer(p), got[["seconds"]], predicted,
              got[["share"]], min(0.5 * linear / got[["seconds"]], 1)))
}
