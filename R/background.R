# Long native calls, run where R can still listen.
#
# The native library polls nothing and prints nothing, and R holds an interrupt until a .C call
# returns: a call of minutes would ignore Ctrl-C to the end. So a call predicted to run long is
# made in a forked child (the data are shared copy-on-write, nothing is copied), while this
# process waits on it in short steps, where R's own interrupt checks run, and shows a progress
# bar. An interrupt ends the wait with R's `interrupt` condition; the child is killed and
# reaped on the way out. Calls predicted to be short run inline: a fork costs milliseconds,
# which matter in loops.

#' Long calls: progress, interruption, and where they run
#'
#' Estimating \eqn{\lambda} for correlations takes time in proportion to the
#' number of rows times the number of pairs of columns: at 100 rows, 30,000
#' columns take about 10 seconds; at 50 rows, 100,000 columns two minutes.
#' Every function
#' that estimates it ([corlambda()], and [cor_shrink()], [cov_shrink()],
#' [precision_shrink()], [pcor_shrink()], [cov_shrink_solve()] unless given
#' `lambda`) behaves alike in a long call, as does [varlambda()] in the rare
#' calls of its that are long.
#'
#' A call predicted to take more than half a second runs its native
#' computation in a child process, a copy of the R session made by `fork()`
#' ([parallel::mcparallel()]), which shares the data with the session rather
#' than copying them, while the session waits on it in short steps. So:
#' * **Ctrl-C stops it.** An interrupt (Ctrl-C, RStudio's stop button, a
#'   SIGINT) ends the call within a fraction of a second as R's own
#'   `interrupt` condition: `tryCatch(..., interrupt = )` and `on.exit()`
#'   behave as for any R code. The child is killed and reaped, nothing is left
#'   behind, and the next call gives the same bits.
#' * **A progress bar** ([cli][cli::cli_progress_bar]) shows the fraction done,
#'   the time elapsed and an estimate of the time left, in interactive
#'   sessions, for calls predicted to take more than 2 seconds; it goes away
#'   when the call ends or is interrupted. The native library reports no
#'   progress, so the fraction is an estimate: the time the child has run
#'   against a predicted time, which comes from the size of the call and the
#'   speed of the same computation on a few of its columns, measured just
#'   before (a fraction of a percent of the call). On an idle machine the bar
#'   reads 50 % when roughly half the time has passed; when other work
#'   competes for the processor the estimate is rougher. It stops short of
#'   100 % until the call ends.
#' * **The same result.** The child computes exactly what the session would,
#'   to the bit. An error in it, a lack of memory too, is raised in the session
#'   as the same error; a child killed from outside, as the system does when
#'   memory runs out, is an error that says so.
#'
#' Shorter calls run in the session itself, as a fork costs a few
#' milliseconds; they end soon after an interrupt all the same. Where forking
#' is unavailable or unsafe, on Windows and in the macOS GUI (R.app), every call
#' runs in the session: no progress bar, and an interrupt takes effect only
#' when the native computation returns. The matrix products that build the
#' shrunk matrices around \eqn{\lambda} run in R's BLAS, as R's own do, and
#' hold an interrupt until they return.
#'
#' @section Options:
#' * `veltrum.progress`: `FALSE` turns the progress bar off; `TRUE` shows it in
#'   non-interactive sessions too (`Rscript`, knitr), which by default show
#'   none. cli's own options (`cli.progress_show_after`, 2 seconds by default,
#'   and others) apply.
#' * `veltrum.fork`: `FALSE` runs every call in the session, as shorter calls
#'   are.
#' @name long-calls
#' @examples
#' \dontrun{
#' x <- matrix(rnorm(40 * 1e5), 40)
#' lambda <- tryCatch(corlambda(x), interrupt = function(e) NA)  # Ctrl-C gives NA
#' options(veltrum.progress = FALSE)                              # no bar
#' }
NULL

# A call predicted below this many seconds runs inline, so it too ends within about half a
# second of an interrupt.
fork_after_seconds <- 0.5

# A progress bar only for calls predicted to last longer than this.
progress_after_seconds <- 2

# How often the waiting process looks up: the bound on the delay of an interrupt.
wait_step_seconds <- 0.1

# Each of the two calls that measure the library's speed on the call's own data takes this
# share of the predicted time, within these bounds in seconds.
calibration_share <- 0.0015

calibration_seconds <- c(0.004, 0.05)

# `run(x)` makes the native call on the columns `x` and returns its result; `seconds(n, p)`
# predicts its time for n rows and p columns at a typical speed of the library. The forked
# route returns exactly what `run(x)` returns inline, and raises the errors it raises.
listening_call <- function(x, seconds, run) {
  d <- dim(x)
  predicted <- seconds(d[1], d[2])
  if (fork_wanted(predicted)) {
    if (progress_wanted(predicted)) predicted <- predicted * measured_speed(x, seconds, run)
    out <- suspendInterrupts(forked_call(x, run, predicted, progress_wanted(predicted)))
    if (!is.null(out)) return(child_result(out[[1]]))
  }
  run(x)
}

# NULL if no child could be forked; else a list of the child's one result, NULL if it ended
# without one. Interrupts are held here everywhere but in the wait itself, parallel's select(),
# which lets them through: so an interrupt finds the child known and cli's state whole, and the
# way out kills and reaps the child and closes the bar.
forked_call <- function(x, run, predicted, show_progress) {
  job <- start_child(run(x))
  if (is.null(job)) return(NULL)
  collected <- FALSE
  on.exit(if (!collected) end_child(job), add = TRUE)
  bar <- if (show_progress) progress_start()
  done <- function(...) if (!is.null(bar)) cli::cli_progress_done(id = bar)
  on.exit(done(), add = TRUE)
  # At an interrupt that reaches the top level R starts a new line before any on.exit() runs,
  # and the bar's line would stay: so the bar goes first, while the interrupt is signalled.
  withCallingHandlers(interrupt = done, repeat {
    out <- collect_step(job)
    if (!is.null(out)) break
    if (!is.null(bar)) progress_show(bar, child_seconds(job) / predicted)
  })
  collected <- TRUE
  out
}

# Forking is unsafe in the macOS GUI and unavailable on Windows: there every call runs inline.
# The option says TRUE to fork whatever the prediction, FALSE never to fork.
fork_wanted <- function(predicted) {
  choice <- getOption("veltrum.fork")
  if (isFALSE(choice) || .Platform$OS.type != "unix" || identical(.Platform$GUI, "AQUA")) {
    return(FALSE)
  }
  isTRUE(choice) || predicted > fork_after_seconds
}

progress_wanted <- function(predicted) {
  isTRUE(getOption("veltrum.progress", interactive())) && predicted > progress_after_seconds
}

# The library's speed on this machine, on these data, against the typical one that `seconds`
# assumes: the time of the same call on the first few columns, the faster of two, as a busy
# moment only slows a call down. Kernels differ between CPUs, and the rate per pair shifts with
# the number of rows and with the size of the matrix against the caches, so a constant alone
# would leave the bar far off, and the measuring call is made as large as it can be while it
# stays below a small part of the call. Elapsed time, not this process's CPU time, which also
# counts the threads a BLAS may keep spinning after the preparation.
measured_speed <- function(x, seconds, run) {
  n <- nrow(x)
  p <- ncol(x)
  budget <- min(max(calibration_share * seconds(n, p), calibration_seconds[1]),
                calibration_seconds[2])
  k <- 2L
  while (k < p && seconds(n, k) < budget) k <- ceiling(1.1 * k)
  if (k > p / 4) return(1)
  part <- x[, seq_len(k), drop = FALSE]
  elapsed <- vapply(1:2, function(i) {
    started <- Sys.time()
    run(part)
    as.double(Sys.time() - started, units = "secs")
  }, 0)
  min(elapsed) / seconds(n, k)
}

# The bar's fraction is the child's CPU time against the predicted time, so a machine busy with
# other work slows the bar as it slows the call. Where /proc is missing (macOS), elapsed time
# stands in for it.
child_seconds <- function(job) {
  stat <- sprintf("/proc/%d/stat", job$pid)
  fields <- if (file.exists(stat)) {
    # The child may end between the two calls.
    tryCatch(suppressWarnings(readLines(stat, warn = FALSE)), error = function(e) character(0))
  }
  if (length(fields) == 1) {
    # The command name, field 2, may hold spaces; utime and stime are fields 14 and 15, in
    # clock ticks of 1/100 s on Linux.
    after_name <- strsplit(sub(".*\\) ", "", fields), " ", fixed = TRUE)[[1]]
    return(sum(as.numeric(after_name[12:13])) / 100)
  }
  (proc.time()[["elapsed"]] - job$started)
}

start_child <- function(expr) {
  started <- proc.time()[["elapsed"]]
  job <- tryCatch(parallel::mcparallel(expr, mc.set.seed = FALSE), error = function(e) NULL)
  if (!is.null(job)) job$started <- started
  job
}

# NULL while the child runs; then a list of its one result, NULL if it ended without one.
# mccollect() warns of a job that "did not deliver a result": child_result() says why instead.
collect_step <- function(job) {
  withCallingHandlers(parallel::mccollect(job, wait = FALSE, timeout = wait_step_seconds),
                      warning = function(w) invokeRestart("muffleWarning"))
}

child_result <- function(value) {
  if (is.null(value)) {
    stop("the native computation ended without a result: its process was killed, ",
         "most likely by the system for lack of memory", call. = FALSE)
  }
  if (inherits(value, "try-error")) {
    condition <- attr(value, "condition")
    if (is.null(condition)) stop(value, call. = FALSE)
    stop(condition)
  }
  value
}

# Kills and reaps the child; a child already gone is reaped all the same.
end_child <- function(job) {
  tools::pskill(job$pid, tools::SIGKILL)
  withCallingHandlers(parallel::mccollect(job, wait = TRUE),
                      warning = function(w) invokeRestart("muffleWarning"))
  invisible()
}

# The bar clears its line when it is done, as the call ends or is interrupted.
progress_start <- function() {
  cli::cli_progress_bar(
    name = "lambda", total = 100, clear = TRUE, .auto_close = FALSE,
    format = paste("{cli::pb_name}{cli::pb_bar} {cli::pb_percent}",
                   "| {cli::pb_elapsed} elapsed | ETA {cli::pb_eta}")
  )
}

# The library reports no progress: the fraction is an estimate, held below 1 until the end.
progress_show <- function(bar, fraction) {
  cli::cli_progress_update(set = round(100 * min(fraction, 0.99)), id = bar)
}

# Typical speeds of the library on one core, per row and pair of columns for correlations, per
# element for variances (where .C's copy of the matrix is most of it). The measured speed
# replaces them before they are shown.
cor_seconds <- function(n, p) 0.3e-9 * n * p * (p - 1) / 2

var_seconds <- function(n, p) 8e-9 * n * p
