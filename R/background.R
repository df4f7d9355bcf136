# Long native calls, run where R can still listen.
#
# The native library polls nothing and prints nothing, and R holds an interrupt until a .C call
# returns: a call of minutes would ignore Ctrl-C to the end. So a call predicted to run long is
# made in a forked child (the data are shared copy-on-write, nothing is copied), while this
# process waits on it in short steps, where R's own interrupt checks run, and shows a progress
# bar. An interrupt ends the wait with R's `interrupt` condition; the child is killed and
# reaped on the way out. Calls predicted to be short run inline: a fork costs milliseconds,
# which matter in loops.

# A call predicted below this many seconds runs inline, so it too ends within about half a
# second of an interrupt.
fork_after_seconds <- 0.5
# A progress bar only for calls predicted to last longer than this.
progress_after_seconds <- 2
# How often the waiting process looks up: the bound on the delay of an interrupt.
wait_step_seconds <- 0.1
# The calls that measure the library's speed on the call's own data take this share of the
# predicted time, within these bounds in seconds.
calibration_share <- 0.003
calibration_seconds <- c(0.004, 0.05)

# `run(x)` makes the native call on the columns `x` and returns its result; `seconds(n, p)`
# predicts its time for n rows and p columns at a typical speed of the library. The forked
# route returns exactly what `run(x)` returns inline, and raises the errors it raises.
listening_call <- function(x, seconds, run) {
  d <- dim(x)
  predicted <- seconds(d[1], d[2])
  if (!fork_wanted(predicted)) return(run(x))
  if (progress_wanted(predicted)) predicted <- predicted * measured_speed(x, seconds, run)

  job <- start_child(run(x))
  if (is.null(job)) return(run(x))
  collected <- FALSE
  on.exit(if (!collected) suspendInterrupts(end_child(job)), add = TRUE)
  bar <- if (progress_wanted(predicted)) progress_start(environment())

  repeat {
    out <- collect_step(job)
    if (!is.null(out)) break
    if (!is.null(bar)) progress_show(bar, child_seconds(job) / predicted)
  }
  collected <- TRUE
  child_result(out[[1]])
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

# The bar closes, and clears its line, when the frame `envir` exits, by return or interrupt.
progress_start <- function(envir) {
  cli::cli_progress_bar(
    name = "lambda", total = 100, clear = TRUE, .envir = envir,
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
