# Long calls: the forked route, its errors, its progress bar, and the ways a call or its session
# can be ended from outside.

with_options <- function(values, code) {
  old <- options(values)
  on.exit(options(old))
  code
}

forked <- function(code) with_options(list(veltrum.fork = TRUE), code)
inline <- function(code) with_options(list(veltrum.fork = FALSE), code)

# cli's own switch that makes every update of a bar due at once, whatever its clock says.
skip_without_cli_ticks <- function() {
  skip_if_not_installed("cli")
  skip_if_not(exists("cli_with_ticks", asNamespace("cli")), "cli without cli_with_ticks()")
}

skip_without_fork <- function() {
  skip_on_os("windows")
  skip_if(identical(.Platform$GUI, "AQUA"), "no forking in the macOS GUI")
}

# Polls `condition()` until it is TRUE or `seconds` have passed, and gives its last value: a
# test that waits for a process waits for what it needs, never for a fixed time.
wait_for <- function(condition, seconds) {
  deadline <- Sys.time() + seconds
  repeat {
    value <- condition()
    if (isTRUE(value) || Sys.time() > deadline) return(value)
    Sys.sleep(0.01)
  }
}

# The pids of the processes this one has started and not reaped. Those of earlier tests may
# still be ending (under valgrind, a child's exit takes seconds): a test looks for new ones.
own_children <- function() vapply(ps::ps_children(ps::ps_handle()), ps::ps_pid, 0L)

# Has the session leave `drawn`, a file, each time it draws its bar: a child that waits for the
# file knows that the session waits on it with its bar up, whatever the machine's load.
trace_bar <- function(drawn) {
  suppressMessages(trace("progress_show", where = asNamespace("veltrum"), print = FALSE,
                         exit = bquote(file.create(.(drawn)))))
}

untrace_bar <- function(drawn) {
  suppressMessages(untrace("progress_show", where = asNamespace("veltrum")))
  unlink(drawn)
}

test_that("the forked route returns the inline route's bits", {
  skip_without_fork()
  set.seed(16)
  x <- matrix(rnorm(40 * 300), 40)
  w <- runif(40)
  expect_identical(forked(corlambda(x, w)), inline(corlambda(x, w)))
  expect_identical(forked(varlambda(x, w)), inline(varlambda(x, w)))
  expect_identical(forked(cov_shrink(x, w)), inline(cov_shrink(x, w)))
  expect_identical(forked(pcor_shrink(x)), inline(pcor_shrink(x)))
  # The child's streams of random numbers are its own: the session's stay where they were.
  old <- RNGkind("L'Ecuyer-CMRG")
  on.exit(RNGkind(old[1]))
  set.seed(16)
  seed <- .Random.seed
  forked(corlambda(x))
  expect_identical(.Random.seed, seed)
})

test_that("only calls predicted to be long fork, and never where the option says not to", {
  skip_without_fork()
  cases <- list(
    list(option = NULL, seconds = 0.01, fork = FALSE),
    list(option = NULL, seconds = 5, fork = TRUE),
    list(option = TRUE, seconds = 0.01, fork = TRUE),
    list(option = FALSE, seconds = 5, fork = FALSE)
  )
  for (case in cases) {
    got <- with_options(list(veltrum.fork = case$option), veltrum:::fork_wanted(case$seconds))
    expect_identical(got, case$fork, label = paste(format(case$option), case$seconds))
  }
  # The typical speeds put small calls inline, and a call of 40 rows and 200,000 columns in the
  # child.
  expect_false(veltrum:::fork_wanted(veltrum:::cor_seconds(100, 1000)))
  expect_true(veltrum:::fork_wanted(veltrum:::cor_seconds(40, 2e5)))
  expect_false(veltrum:::fork_wanted(veltrum:::var_seconds(1000, 10000)))
})

test_that("an error in the child is the inline route's error", {
  skip_without_fork()
  x <- matrix(sin(1:40), 10)
  long <- function(n, p) 1
  failing <- list(
    stop = function(x) stop("no intensity for these columns"),
    # An allocation refused for lack of memory, the child's copy of the inline route's.
    memory = function(x) numeric(2^50),
    # The .C interface's own error.
    native = function(x) .C("C_corlambda_missing", x, PACKAGE = "veltrum")
  )
  for (name in names(failing)) {
    inline_error <- tryCatch(inline(veltrum:::listening_call(x, long, failing[[name]])),
                             error = identity)
    forked_error <- tryCatch(forked(veltrum:::listening_call(x, long, failing[[name]])),
                             error = identity)
    expect_s3_class(inline_error, "error")
    expect_identical(forked_error, inline_error, label = name)
  }
})

test_that("a child killed before it answers is an error that says so, and leaves no process", {
  skip_without_fork()
  skip_if_not_installed("ps")
  before <- own_children()
  killed <- function(x) tools::pskill(Sys.getpid(), tools::SIGKILL)
  expect_error(forked(veltrum:::listening_call(matrix(1, 3, 3), function(n, p) 1, killed)),
               "ended without a result: its process was killed")
  # Neither the child nor the watcher is left, not even as a zombie, once the child's exit,
  # which its pipe's end comes before, is done.
  expect_true(wait_for(function() !length(setdiff(own_children(), before)), 10))
  expect_length(parallel:::children(), 0)
})

test_that("a long call shows a bar with the fraction, the time and the time left, then clears it", {
  skip_without_fork()
  skip_without_cli_ticks()
  drawn <- tempfile()
  trace_bar(drawn)
  on.exit(untrace_bar(drawn))
  # Four columns: too few to measure the speed on, so the prediction stands as given.
  x <- matrix(sin(1:40), 10)
  # Answers once the bar is up, however long the session takes to draw it.
  drawing <- function(x) {
    wait_for(function() file.exists(drawn), 60)
    42
  }
  messages <- with_options(
    list(veltrum.fork = TRUE, veltrum.progress = TRUE, cli.dynamic = TRUE),
    capture_messages(cli:::cli_with_ticks(
      result <- veltrum:::listening_call(x, function(n, p) 10, drawing)
    ))
  )
  expect_identical(result, 42)
  expect_match(paste(messages, collapse = ""), "lambda.* [0-9]+% \\| .*elapsed \\| ETA")
  # The last thing written takes the bar's line back.
  expect_match(messages[length(messages)], "^\r +\r$")

  slow <- function(x) {
    Sys.sleep(0.5)
    42
  }
  for (progress in list(FALSE, NULL)) {
    quiet <- with_options(
      list(veltrum.fork = TRUE, veltrum.progress = progress, cli.progress_show_after = 0),
      capture_messages(veltrum:::listening_call(x, function(n, p) 10, slow))
    )
    # NULL: the tests run in a non-interactive session, where no bar is shown unless asked.
    expect_length(quiet, 0)
  }
})

test_that("without cli a long call runs as it would, with no bar", {
  skip_without_fork()
  skip_if(nzchar(system.file(package = "cli", lib.loc = dirname(find.package("veltrum")))),
          "cli is installed beside veltrum")
  # A session that sees this package's library and R's own, and none of the site's.
  empty <- tempfile()
  dir.create(empty)
  on.exit(unlink(empty, recursive = TRUE))
  code <- paste(
    "library(veltrum);",
    "options(veltrum.fork = TRUE, veltrum.progress = TRUE);",
    "cat(requireNamespace('cli', quietly = TRUE),",
    "veltrum:::listening_call(matrix(sin(1:40), 10), function(n, p) 10, function(x) 42))"
  )
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(code)),
                 stdout = TRUE, stderr = TRUE,
                 env = c(paste0("R_LIBS=", dirname(find.package("veltrum"))),
                         paste0("R_LIBS_SITE=", empty), paste0("R_LIBS_USER=", empty)))
  expect_identical(out, "FALSE 42")
})

test_that("an interrupt in the wait is R's interrupt, with the bar cleared and nothing left", {
  skip_without_fork()
  skip_without_cli_ticks()
  skip_if_not_installed("ps")
  drawn <- tempfile()
  trace_bar(drawn)
  on.exit(untrace_bar(drawn))
  x <- matrix(sin(1:40), 10)
  session <- Sys.getpid()
  before <- own_children()
  # Once the session waits with its bar up, the child interrupts it, then would run on for a
  # minute.
  interrupting <- function(x) {
    wait_for(function() file.exists(drawn), 60)
    tools::pskill(session, tools::SIGINT)
    Sys.sleep(60)
    42
  }
  messages <- with_options(
    list(veltrum.fork = TRUE, veltrum.progress = TRUE, cli.dynamic = TRUE),
    capture_messages(cli:::cli_with_ticks(
      seen <- tryCatch(veltrum:::listening_call(x, function(n, p) 10, interrupting),
                       interrupt = function(e) "interrupt")
    ))
  )
  expect_identical(seen, "interrupt")
  expect_match(messages[length(messages)], "^\r +\r$")
  # The child and the watcher are gone, and reaped.
  expect_true(wait_for(function() !length(setdiff(own_children(), before)), 10))
  expect_length(parallel:::children(), 0)
})

test_that("the predicted time follows the bytes each column streams against the cache", {
  cache <- 2^25
  slowdown <- veltrum:::memory_slowdown
  linear <- function(n, p) 0.3e-9 * n * p * (p - 1) / 2
  # The formula summed column by column: column j's m pairs at the rate of its 8 n m bytes, the
  # cached rate up to half the cache, the memory's from three quarters on, a line between.
  by_column <- function(n, p) {
    m <- seq_len(p - 1)
    past <- pmin(pmax((8 * n * m - cache / 2) / (cache / 4), 0), 1)
    0.3e-9 * n * sum(m * (1 + (slowdown - 1) * past))
  }
  # The integral over m, to within its steps of one pair.
  for (case in list(c(40, 2000), c(40, 60000), c(40, 90000), c(100, 1e5), c(1000, 5000))) {
    expect_equal(veltrum:::cor_seconds(case[1], case[2], cache), by_column(case[1], case[2]),
                 tolerance = 1e-3, label = paste(case, collapse = " x "))
  }
  # Columns of 16 MB at most, half the cache: the typical rate alone.
  expect_equal(veltrum:::cor_seconds(40, 52429, cache), linear(40, 52429))
  # Far wider, nearly every pair at the memory's rate.
  expect_equal(veltrum:::cor_seconds(10, 1e7, cache) / linear(10, 1e7), slowdown, tolerance = 1e-3)
})

test_that("the last-level cache is the largest the system reports, 32 MB where it reports none", {
  caches <- tempfile()
  on.exit(unlink(caches, recursive = TRUE))
  sizes <- c(index0 = "32K", index1 = "32K", index2 = "1024K", index3 = "32768K")
  for (index in names(sizes)) {
    dir.create(file.path(caches, index), recursive = TRUE)
    writeLines(sizes[[index]], file.path(caches, index, "size"))
  }
  expect_identical(veltrum:::last_level_cache_bytes(1e9, caches), 2^25)
  writeLines("96M", file.path(caches, "index3", "size"))
  expect_identical(veltrum:::last_level_cache_bytes(1e9, caches), 96 * 2^20)
  expect_identical(veltrum:::last_level_cache_bytes(1e9, tempfile()), 2^25)
  # Data of 512 KB or less fit in half of any cache: nothing is read.
  expect_identical(veltrum:::last_level_cache_bytes(2^19, caches), Inf)
})

test_that("the bar's estimate stays below 100 % until the call ends", {
  skip_without_cli_ticks()
  bar_of <- function(fraction) {
    show <- function() {
      bar <- veltrum:::progress_start()
      veltrum:::progress_show(bar, fraction)
      cli::cli_progress_done(id = bar)
    }
    with_options(list(cli.dynamic = FALSE),
                 paste(capture_messages(cli:::cli_with_ticks(show())), collapse = ""))
  }
  expect_match(bar_of(0.5), " 50% ")
  expect_match(bar_of(3), " 99% ")
})

# ---- Sessions of their own, signalled from outside ---------------------------------------------

skip_without_sessions <- function() {
  skip_without_fork()
  skip_on_os("mac")
  skip_if_not_installed("processx")
  skip_if_not_installed("ps")
}

# An R script that loads this package and makes `x`, whose corlambda() takes tens of seconds on
# the fastest core we know of: a signal sent within a second of its start finds it running.
session_script <- function(lines) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(veltrum)",
    "options(veltrum.fork = TRUE)",
    "x <- matrix(sin(seq_len(100 * 60000)), 100)",
    lines
  ), script)
  script
}

# The session, and a mark in its environment that every process it starts inherits.
start_session <- function(script) {
  marker <- ps::ps_mark_tree()
  on.exit(Sys.unsetenv(marker))
  proc <- processx::process$new(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                                stdin = "|", stdout = "|", stderr = "|", cleanup = TRUE,
                                # One thread for the preparation's BLAS, as on one core.
                                env = c("current", OPENBLAS_NUM_THREADS = "1",
                                        OMP_NUM_THREADS = "1"))
  list(proc = proc, marker = marker)
}

# The session's processes that still live, itself included: a zombie holds no memory, and once
# its parent is gone init reaps it.
alive <- function(session) {
  Filter(function(p) tryCatch(ps::ps_status(p) != "zombie", error = function(e) FALSE),
         ps::ps_find_tree(session$marker))
}

end_session <- function(session) {
  for (p in ps::ps_find_tree(session$marker)) try(ps::ps_kill(p), silent = TRUE)
}

# The session's own child that runs the native call (the other is the watcher, a shell).
session_worker <- function(session) {
  handle <- session$proc$as_ps_handle()
  Filter(function(p) ps::ps_name(p) == ps::ps_name(handle), ps::ps_children(handle))
}

next_line <- function(proc, seconds = 60) {
  deadline <- Sys.time() + seconds
  repeat {
    line <- proc$read_output_lines(n = 1)
    if (length(line)) return(line)
    if (!proc$is_alive() || Sys.time() > deadline) break
    proc$poll_io(100)
  }
  stop("the R session said nothing more; its errors: ", proc$read_error())
}

test_that("a session that ends by SIGTERM, SIGHUP or SIGKILL in a long call leaves no process", {
  skip_without_sessions()
  script <- session_script(c("cat('started\\n')", "corlambda(x, method = 'pairs')"))
  on.exit(unlink(script))
  # Each signal at a random moment of the call's first half second (its preparation, the fork,
  # the wait) and just after the child that runs the library appears.
  cases <- expand.grid(moment = c("any", "worker"), signal = c("TERM", "HUP", "KILL"),
                       stringsAsFactors = FALSE)
  signals <- c(TERM = tools::SIGTERM, HUP = tools::SIGHUP, KILL = tools::SIGKILL)
  set.seed(3)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    label <- paste(case$signal, case$moment)
    session <- start_session(script)
    expect_identical(next_line(session$proc), "started")
    if (case$moment == "worker") {
      expect_true(wait_for(function() length(session_worker(session)) == 1, 60), label = label)
      Sys.sleep(runif(1, 0, 0.01))
    } else {
      Sys.sleep(runif(1, 0, 0.5))
    }
    # Still in the call, which would otherwise have ended the script.
    expect_true(session$proc$is_alive(), label = label)
    tools::pskill(session$proc$get_pid(), signals[[case$signal]])
    gone <- wait_for(function() length(alive(session)) == 0, 10)
    expect_true(gone, label = label)
    end_session(session)
  }
})

test_that("SIGINT ends a long corlambda() at once as R's interrupt, however often it comes", {
  skip_without_sessions()
  script <- session_script(c(
    "small <- x[, 1:200]",
    "expected <- corlambda(small)",
    "state <- function() list(showConnections(all = TRUE), list.files(tempdir(), all.files = TRUE),",
    "                         list.files('/proc/self/fd'))",
    # Takes interrupts until 0.2 s pass without one.
    "calm <- function() repeat if (tryCatch({ Sys.sleep(0.2); TRUE }, interrupt = function(e) FALSE)) break",
    "input <- file('stdin', 'r')",
    "repeat {",
    "  before <- state()",
    "  cat('started\\n')",
    # Interrupts only inside the call, and in calm() after it.
    "  suspendInterrupts({",
    "    seen <- tryCatch(allowInterrupts({ corlambda(x, method = 'pairs'); 'returned' }),",
    "                     interrupt = function(e) 'interrupt')",
    "    answered <- as.numeric(Sys.time())",
    "    calm()",
    "  })",
    "  cat(seen, sprintf('%.3f', answered), identical(state(), before),",
    "      length(parallel:::children()), '\\n')",
    "  if (!identical(readLines(input, n = 1), 'again')) break",
    "}",
    "options(veltrum.fork = FALSE)",
    "cat('again', identical(corlambda(small), expected), '\\n')"
  ))
  on.exit(unlink(script))
  session <- start_session(script)
  on.exit(end_session(session), add = TRUE)
  proc <- session$proc
  # The first round, one SIGINT once the child runs; then two, the first at a random moment of
  # the call's first half second, the second within 10 ms of it, in the ending of the first.
  set.seed(5)
  rounds <- 8
  for (i in seq_len(rounds)) {
    expect_identical(next_line(proc), "started")
    if (i == 1) {
      expect_true(wait_for(function() length(session_worker(session)) == 1, 60))
    } else {
      Sys.sleep(runif(1, 0, 0.5))
    }
    # Still in the call: it has not answered.
    expect_identical(proc$read_output_lines(), character(0))
    sent <- as.numeric(Sys.time())
    proc$interrupt()
    if (i > 1) {
      Sys.sleep(runif(1, 0, 0.01))
      proc$interrupt()
    }
    seen <- strsplit(next_line(proc), " ")[[1]]
    label <- paste("round", i)
    expect_identical(seen[1], "interrupt", label = label)
    if (i == 1) expect_lt(as.numeric(seen[2]) - sent, 1)
    # No connection, temporary file or descriptor more than before, nothing in parallel's list
    # of children, and no child process: neither a zombie nor the watcher.
    expect_identical(seen[3:4], c("TRUE", "0"), label = label)
    expect_true(wait_for(function() length(ps::ps_children(proc$as_ps_handle())) == 0, 10),
                label = label)
    proc$write_input(if (i < rounds) "again\n" else "stop\n")
  }
  expect_identical(next_line(proc), "again TRUE ")
  proc$wait(10000)
  expect_identical(proc$get_exit_status(), 0L)
})
