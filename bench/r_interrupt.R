# Long corlambda() calls, side by side in one run:
# - the time from SIGINT to the prompt at n = 100, p = 30000, forked (as shipped) and inline;
# - the forked route's cost against inline at calls of about 2 s and 10 s, with and without
#   the progress bar;
# - the bar's honesty: the true share of the call's time when the bar first shows 50 % or more.
#   Rscript bench/r_interrupt.R [ROUNDS]
# A child mode serves the interrupt: Rscript bench/r_interrupt.R --child FORK P
library(veltrum)
args <- commandArgs(trailingOnly = TRUE)

now <- function() as.double(Sys.time())

if (length(args) && args[1] == "--child") {
  options(veltrum.fork = as.logical(args[2]))
  set.seed(1)
  x <- matrix(rnorm(100 * as.integer(args[3])), 100)
  cat("started\n")
  seen <- tryCatch({ corlambda(x); "returned" }, interrupt = function(e) "interrupted")
  cat(seen, sprintf("%.4f", now()), "\n")
  quit(save = "no")
}

rounds <- if (length(args)) as.integer(args[1]) else 3

# Seconds from SIGINT to the line the child prints once the call has handed back control.
sigint_to_prompt <- function(fork, p, after = 2) {
  child <- processx::process$new(file.path(R.home("bin"), "Rscript"),
                                 c("--vanilla", "bench/r_interrupt.R", "--child", fork, p),
                                 stdout = "|", stderr = "2>&1", cleanup = TRUE)
  on.exit(child$kill())
  line <- function() {
    repeat {
      child$poll_io(-1)
      got <- child$read_output_lines(n = 1)
      if (length(got)) return(strsplit(got, " ")[[1]])
    }
  }
  stopifnot(line()[1] == "started")
  Sys.sleep(after)
  sent <- now()
  child$interrupt()
  answer <- line()
  child$wait()
  c(seconds = as.double(answer[2]) - sent, interrupted = answer[1] == "interrupted")
}

cat("SIGINT 2 s into corlambda() at n = 100, p = 30000, seconds to the prompt:\n")
for (fork in c(TRUE, FALSE)) {
  got <- vapply(seq_len(if (fork) rounds + 2 else 1), function(i) sigint_to_prompt(fork, 30000), c(0, 0))
  cat(sprintf("  %-7s  median %.3f s  max %.3f s  (%d runs; R's interrupt seen in %d)\n",
              if (fork) "forked" else "inline", median(got[1, ]), max(got[1, ]), ncol(got),
              sum(got[2, ])))
}

# The progress steps of one call: the fraction shown, and when.
steps <- new.env()
trace("progress_show", where = asNamespace("veltrum"), print = FALSE,
      tracer = quote(assign("seen", rbind(get("seen", steps), c(now(), fraction)), steps)))

# One call of the library on prepared columns, by the route corlambda() takes, timed from
# outside and, inside the call that returns the result (in the child when forked), around
# the .C call itself: the difference is the route's own cost, which a busy machine's noise in
# the library's speed does not hide.
timed <- function(x, route) {
  options(veltrum.fork = route != "inline", veltrum.progress = route == "forked, bar")
  prepared <- veltrum:::prepare_correlations(x, NULL, FALSE)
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
    honest = if (is.null(half)) NA else (half - started) / (ended - started))
}

# The sizes for about 2 s and 10 s at this machine's speed, from the fastest of three calls of
# known size.
set.seed(1)
probe <- matrix(rnorm(100 * 4000), 100)
rate <- min(replicate(3, system.time(corlambda(probe))[["elapsed"]])) / (100 * 4000^2 / 2)
routes <- c("inline", "forked", "forked, bar")
cat("\nseconds per call (the median of", rounds, "rounds, routes alternating), the route's own",
    "cost beside the native call (median), and the bar's honesty:\n")
cat(sprintf("  %5s %6s  %9s %9s %11s   %s   %s\n", "n", "p", routes[1], routes[2], routes[3],
            "own cost: inline, forked, forked with bar", "true share of the time at 50 %"))
for (target in c(2, 10)) {
  p <- round(sqrt(2 * target / (100 * rate)))
  x <- matrix(rnorm(100 * p), 100)
  got <- array(NA, c(rounds, length(routes), 3))
  for (r in seq_len(rounds)) for (i in seq_along(routes)) got[r, i, ] <- timed(x, routes[i])
  s <- apply(got[, , 1, drop = FALSE], 2, median)
  cost <- apply(got[, , 2, drop = FALSE], 2, median)
  cat(sprintf("  %5d %6d  %8.3fs %8.3fs %10.3fs   %s   %s\n", 100L, p, s[1], s[2], s[3],
              paste(sprintf("%.1f ms (%.2f %%)", 1000 * cost, 100 * cost / s[1]), collapse = ", "),
              paste(sprintf("%.2f", got[, 3, 3]), collapse = " ")))
}

cat("\nthe bar's honesty at other shapes, calls of about 10 s (true share of the time at 50 %):\n")
for (n in c(10, 40, 1000, 10000)) {
  p <- round(sqrt(2 * 10 / (n * rate)))
  x <- matrix(rnorm(n * p), n)
  got <- timed(x, "forked, bar")
  cat(sprintf("  %5d %6d  %7.2f s  %.2f\n", n, p, got[1], got[3]))
}
