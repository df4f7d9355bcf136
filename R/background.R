# Long native calls, run where R can still listen.
#
# The native library polls nothing and prints nothing, and R holds an interrupt until a .C call
# returns: a call of minutes would ignore Ctrl-C to the end. So a call predicted to run long is
# made in a forked child (the data are shared copy-on-write, nothing is copied), while this
# process waits on it in short steps, where R's own interrupt checks run, and shows a progress
# bar. An interrupt ends the wait with R's `interrupt` condition; the child is killed and
# reaped on the way out, and a watcher kills it if the session ends without a way out. Calls
# predicted to be short run inline: a fork costs milliseconds, which matter in loops.

#' Long calls: progress, interruption, and where they run
#'
#' Estimating \eqn{\lambda} for correlations takes time in proportion to the
#' number of rows times the number of pairs of columns, and more per pair once
#' the columns no longer fit in the processor's cache: at 100 rows, 30,000
#' columns take 10 to 20 seconds; at 40 rows, 100,000 columns one to two
#' minutes.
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
#'   behave as for any R code. The child is killed and reaped, and the next
#'   call gives the same bits. A second Ctrl-C, even while the first is being
#'   dealt with, changes nothing of that.
#' * **A progress bar** ([cli][cli::cli_progress_bar], where the cli package
#'   is installed) shows the fraction done, the time elapsed and an estimate
#'   of the time left, in interactive sessions, for calls predicted to take
#'   more than 2 seconds; it goes away when the call ends or is interrupted.
#'   The native library reports no progress, so the fraction is an estimate:
#'   the time the child has run against a predicted time. The prediction comes
#'   from the size of the call, a model of how much slower each pair gets once
#'   the columns it reads no longer fit in the cache, and the speed of the same
#'   computation on a few of the call's columns, measured just before (a
#'   fraction of a percent of the call). At 40 rows and 20,000 to 200,000
#'   columns it read 50 % when 48 % to 60 % of the time had passed; other work
#'   that shares the processor's cache and memory slows the wide calls less or
#'   more than the model says, which can move that from about a third to two
#'   thirds. It stops short of 100 % until the call ends. Without cli the call
#'   runs the same, with no bar.
#' * **The same result.** The child computes exactly what the session would,
#'   to the bit. An error in it, a lack of memory too, is raised in the session
#'   as the same error; a child killed from outside, as the system does when
#'   memory runs out, is an error that says so.
#' * **Nothing left behind, however the call or the session ends.** When the
#'   call returns, fails, or is interrupted, no process of it is left, not
#'   even a zombie, nor an open file descriptor, a connection or a temporary
#'   file, and [parallel::mccollect()] finds no job of it. When the session
#'   itself ends in the middle of a call without running any more R code,
#'   killed (SIGKILL, or the system's out-of-memory killer), terminated
#'   (SIGTERM), or hung up (SIGHUP, which closing a terminal or an ssh
#'   connection sends), the child is killed at once, where it would otherwise
#'   compute to the end and then wait forever, holding its memory: a small
#'   shell started with the call waits, using no processor time, on a pipe
#'   that only the session holds open, and kills the child when the system
#'   closes it. Both then end, and the system reaps them, as it does any
#'   process whose parent is gone.
#'
#' Shorter calls run in the session itself, as a fork costs milliseconds;
#' they end soon after an interrupt all the same. Where forking is unavailable
#' or unsafe, on Windows and in the macOS GUI (R.app), and where the watching
#' shell cannot be started, every call runs in the session: no progress bar,
#' and an interrupt takes effect only when the native computation returns. The
#' matrix products that build the shrunk matrices around \eqn{\lambda} run in
#' R's BLAS, as R's own do, and hold an interrupt until they return.
#'
#' @section Options:
#' * `veltrum.progress`: `FALSE` turns the progress bar off; `TRUE` shows it in
#'   non-interactive sessions too (`Rscript`, knitr), which by default show
#'   none. cli's own options (`cli.progress_show_after`, 2 seconds by default,
#'   and others) apply.
#' * `veltrum.fork`: `FALSE` runs every call in the session, as shorter calls
#'   are. `TRUE` forks every call, however short: a fork costs from 15 to
#'   20 ms in a small session to about 90 ms in one that holds 2 GB, growing
#'   with the session's memory, where a tiny call made in the session takes
#'   0.2 ms.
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
    show_progress <- progress_wanted(predicted)
    if (show_progress) predicted <- predicted * measured_speed(x, seconds, run)
    out <- suspendInterrupts(forked_call(x, run, predicted, show_progress))
    if (!is.null(out)) return(child_result(out[[1]]))
  }
  run(x)
}

# NULL if no child could be forked and watched; else a list of the child's one result, NULL if
# it ended without one. Interrupts are held here everywhere but in the wait itself, parallel's
# select(), which lets them through. What the call started is ended once, by whichever comes
# first: the interrupt's handler, while the interrupt is signalled (at the top level R starts a
# new line before any on.exit() runs, and the bar's line would stay), or the way out. Both hold
# interrupts, which R lets through again when it runs a handler or an on.exit(), so that a
# second Ctrl-C cannot cut the ending short.
forked_call <- function(x, run, predicted, show_progress) {
  call <- new.env(parent = emptyenv())
  on.exit(suspendInterrupts(end_call(call)))
  call$watcher <- start_watcher()
  if (is.null(call$watcher)) return(NULL)
  call$job <- start_child({
    hand_over(call$watcher)
    run(x)
  })
  if (is.null(call$job)) return(NULL)
  if (show_progress) call$bar <- progress_start()
  withCallingHandlers(interrupt = function(e) suspendInterrupts(end_call(call)), repeat {
    out <- collect_step(call$job)
    if (!is.null(out)) break
    if (!is.null(call$bar)) progress_show(call$bar, child_seconds(call$job) / predicted)
  })
  call$collected <- TRUE
  out
}

# Kills the child unless its result came, tells the watcher that the session ends the call
# (so it kills nothing), reaps the child and clears the bar: each once, in that order, so that
# the child's pid is still its own whenever the watcher could kill it.
end_call <- function(call) {
  ending <- !is.null(call$job) && !isTRUE(call$collected)
  if (ending) tools::pskill(call$job$pid, tools::SIGKILL)
  if (!is.null(call$watcher)) {
    watcher <- call$watcher
    call$watcher <- NULL
    release_watcher(watcher)
  }
  if (ending) {
    reap_child(call$job)
    call$collected <- TRUE
  }
  if (!is.null(call$bar)) {
    bar <- call$bar
    call$bar <- NULL
    cli::cli_progress_done(id = bar)
  }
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

# cli is suggested, not required: without it a long call runs as it would, with no bar.
progress_wanted <- function(predicted) {
  isTRUE(getOption("veltrum.progress", interactive())) && predicted > progress_after_seconds &&
    requireNamespace("cli", quietly = TRUE)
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

# ---- The watcher ------------------------------------------------------------------------------
#
# A session can end without running any R code: SIGKILL, or SIGTERM and SIGHUP, which R does
# not handle (SIGHUP is what closing a terminal or an ssh connection sends). Its child would then
# run the library to the end and wait forever in parallel's exit code for a word from a parent
# that is gone. The child cannot look up: it is inside .C. So a third process watches for it, a
# shell that waits, without polling, on a pipe that only the session holds open: the kernel
# closes it however the session ends, and the shell, reading the end of it, kills the child.
# The pipe is opened before the fork, so that there is no moment when a child runs unwatched;
# the child writes its pid down the pipe and closes its own copy of it first thing. When the
# session ends the call itself, it first leaves a file that tells the watcher to kill nothing,
# then closes the pipe and waits for the shell to exit. The shell ignores the signals that
# Ctrl-C, Ctrl-\ and a closed terminal send to the whole process group: it ends when the
# session's end of the pipe is closed, and no earlier. popen() starts it without copying the
# session's memory map, in about a millisecond whatever the session's size.

watcher_script <- paste(
  "exec >/dev/null 2>&1; trap '' INT QUIT HUP TERM;",
  "read -r worker; read -r rest; [ -e %s ] || kill -KILL \"$worker\""
)

# NULL if the shell cannot be started (no /bin/sh, no free connection): the call then runs
# inline, as a child left unwatched could outlive the session.
start_watcher <- function() {
  released <- tempfile("veltrum-released-")
  con <- tryCatch(suppressWarnings(pipe(sprintf(watcher_script, shQuote(released)), "w")),
                  error = function(e) NULL)
  if (is.null(con)) return(NULL)
  list(con = con, released = released)
}

# In the child, before the native call: the watcher learns whom to kill, and this process's
# copy of the pipe is closed (pclose() here finds no child to wait for, and says so in a
# warning). A watcher already gone leaves the child to run unwatched, not to fail.
hand_over <- function(watcher) {
  tryCatch(withCallingHandlers({
    writeLines(as.character(Sys.getpid()), watcher$con)
    close(watcher$con)
  }, warning = function(w) invokeRestart("muffleWarning")), error = function(e) NULL)
  invisible()
}

# In the session, once the child is killed or has answered, before it is reaped.
release_watcher <- function(watcher) {
  suppressWarnings(file.create(watcher$released))
  tryCatch(suppressWarnings(close(watcher$con)), error = function(e) NULL)
  unlink(watcher$released)
}

# ---- Collecting the child ---------------------------------------------------------------------

# NULL while the child runs; then a list of its one result, NULL if it ended without one.
# mccollect() warns of a job that "did not deliver a result": child_result() says why instead.
collect_step <- function(job) {
  withCallingHandlers(parallel::mccollect(job, wait = FALSE, timeout = wait_step_seconds),
                      warning = function(w) invokeRestart("muffleWarning"))
}

# After SIGKILL: the child's pipe read to its end, which closes this side of it and lets
# parallel reap the child and forget it. The wait's steps let a further interrupt through; it
# is taken here and the wait goes on, so that the child is reaped whatever the user presses.
# A child that parallel no longer knows of and that is gone has nothing left to read.
reap_child <- function(job) {
  repeat {
    out <- tryCatch(collect_step(job), interrupt = function(e) NULL)
    if (!is.null(out) || !tools::pskill(job$pid, 0L)) break
  }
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

# ---- The bar ----------------------------------------------------------------------------------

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
# scales them before they are shown.
cor_seconds <- function(n, p, cache = last_level_cache_bytes(8 * n * p)) {
  0.3e-9 * n * (p * (p - 1) / 2 + (memory_slowdown - 1) * pairs_past_cache(n, p, cache))
}
var_seconds <- function(n, p) 8e-9 * n * p

# For column j the kernel streams the columns after it, 8 n (p - 1 - j) bytes, once. While they
# stay in the last-level cache the rate per row and pair holds; past it they come from memory,
# at this many times the time. On this machine's AMD EPYC (Zen 4, 32 MB of L3) under KVM it
# moved from under 2 to 4 with the host's load, as other processes shared the cache and the
# memory's bandwidth: 2.5 is between. The rate is taken as the cached one while the columns
# streamed fill up to half the cache (the rest of the session and other processes hold part of
# it), as the memory's from three quarters of it on, and on a straight line between, as it
# rose at n = 100 (from 16 to 24 MB, the same at 20 MB at n = 40). The columns of one call
# stream from memory first and from the cache last: the bar's fraction is time, and only the
# total matters.
memory_slowdown <- 2.5
cache_share <- c(0.5, 0.75)

# The pairs of the columns j whose streams leave the cache, each weighted by how far its rate
# is from the cached one to the memory's (0 to 1): the integral over m = p - 1 - j, the pairs
# of column j, of m g(8 n m), g rising from 0 to 1 between the two shares of the cache.
pairs_past_cache <- function(n, p, cache) {
  m <- p - 1
  a <- cache_share[1] * cache / (8 * n)
  b <- cache_share[2] * cache / (8 * n)
  if (m <= a) return(0)
  u <- min(m, b)
  ramp <- (u^3 / 3 - a * u^2 / 2 + a^3 / 6) / (b - a)
  if (m > b) ramp <- ramp + (m^2 - b^2) / 2
  ramp
}

# The size of the largest cache the first CPU reports (Linux's sysfs), the last level; 32 MB
# where none is reported (`caches` another directory of the same form). Not read where the data
# would fit in half of a 1 MB cache: no slowdown can apply there. Read once a session (the
# caches do not change under it): five files take most of a millisecond, which a short call
# would notice, and measured_speed() predicts dozens of sizes.
last_level_cache_bytes <- function(data_bytes = Inf, caches = NULL) {
  if (data_bytes <= 2^19) return(Inf)
  if (!is.null(caches)) return(reported_cache_bytes(caches))
  if (is.null(known_caches$last)) {
    known_caches$last <- reported_cache_bytes("/sys/devices/system/cpu/cpu0/cache")
  }
  known_caches$last
}
known_caches <- new.env(parent = emptyenv())

reported_cache_bytes <- function(caches) {
  sizes <- vapply(file.path(list.files(caches, "^index[0-9]+$", full.names = TRUE), "size"),
                  function(file) cache_bytes(tryCatch(readLines(file, warn = FALSE),
                                                      error = function(e) "")), 0)
  if (!length(sizes) || all(is.na(sizes))) return(2^25)
  max(sizes, na.rm = TRUE)
}

# "32768K" -> 33554432; NA for anything else.
cache_bytes <- function(text) {
  parts <- regmatches(text, regexec("^([0-9]+)([KMG]?)$", text))[[1]]
  if (length(parts) != 3) return(NA_real_)
  as.numeric(parts[2]) * 1024^(match(parts[3], c("", "K", "M", "G")) - 1)
}
