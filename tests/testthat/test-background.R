# Long calls: the forked route, its errors, its progress bar, and an interrupt from outside.

with_options <- function(values, code) {
  old <- options(values)
  on.exit(options(old))
  code
}

forked <- function(code) with_options(list(veltrum.fork = TRUE), code)
inline <- function(code) with_options(list(veltrum.fork = FALSE), code)

# cli's own switch that makes every update of a bar due at once, whatever its clock says.
skip_without_cli_ticks <- function() {
  skip_if_not(exists("cli_with_ticks", asNamespace("cli")), "cli without cli_with_ticks()")
}

skip_without_fork <- function() {
  skip_on_os("windows")
  skip_if(identical(.Platform$GUI, "AQUA"), "no forking in the macOS GUI")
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
  # The typical speeds put small calls inline, and the call of the issue's user in the child.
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

test_that("a child killed before it answers is an error that says so", {
  skip_without_fork()
  killed <- function(x) tools::pskill(Sys.getpid(), tools::SIGKILL)
  expect_error(forked(veltrum:::listening_call(matrix(1, 3, 3), function(n, p) 1, killed)),
               "ended without a result: its process was killed")
})

test_that("a long call shows a bar with the fraction, the time and the time left, then clears it", {
  skip_without_fork()
  skip_without_cli_ticks()
  # Four columns: too few to measure the speed on, so the prediction stands as given.
  x <- matrix(sin(1:40), 10)
  slow <- function(x) {
    Sys.sleep(0.5)
    42
  }
  messages <- with_options(
    list(veltrum.fork = TRUE, veltrum.progress = TRUE, cli.dynamic = TRUE),
    capture_messages(cli:::cli_with_ticks(
      result <- veltrum:::listening_call(x, function(n, p) 10, slow)
    ))
  )
  expect_identical(result, 42)
  expect_match(paste(messages, collapse = ""), "lambda.* [0-9]+% \\| .*elapsed \\| ETA")
  # The last thing written takes the bar's line back.
  expect_match(messages[length(messages)], "^\r +\r$")

  for (progress in list(FALSE, NULL)) {
    quiet <- with_options(
      list(veltrum.fork = TRUE, veltrum.progress = progress, cli.progress_show_after = 0),
      capture_messages(veltrum:::listening_call(x, function(n, p) 10, slow))
    )
    # NULL: the tests run in a non-interactive session, where no bar is shown unless asked.
    expect_length(quiet, 0)
  }
})

test_that("an interrupt in the wait is R's interrupt, with the bar cleared and the child reaped", {
  skip_without_fork()
  skip_without_cli_ticks()
  x <- matrix(sin(1:40), 10)
  session <- Sys.getpid()
  told <- tempfile()
  on.exit(unlink(told))
  # The child interrupts the session that waits on it, then would run on for a minute.
  interrupting <- function(x) {
    writeLines(as.character(Sys.getpid()), told)
    Sys.sleep(0.3)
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
  # Signal 0 finds a zombie too: the child is gone, and reaped.
  expect_false(tools::pskill(as.integer(readLines(told)), 0L))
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

test_that("SIGINT ends a long corlambda() at once, as R's interrupt, and leaves nothing behind", {
  skip_without_fork()
  skip_on_os("mac")
  skip_if_not_installed("processx")
  skip_if_not_installed("ps")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(veltrum)",
    "options(veltrum.fork = TRUE)",
    "set.seed(1)",
    # About 30 s of the library's time on the fastest core we know, so that it is still running
    # when the signal comes: 1 s after "started" here, but far later where this process runs
    # under valgrind on a busy machine.
    "x <- matrix(rnorm(100 * 60000), 100)",
    "small <- x[, 1:200]",
    "expected <- corlambda(small)",
    "state <- function() list(showConnections(all = TRUE), list.files(tempdir(), all.files = TRUE))",
    "before <- state()",
    "cat('started\\n')",
    "seen <- tryCatch({ corlambda(x, method = 'pairs'); 'returned' }, interrupt = function(e) 'interrupt')",
    "cat(seen, sprintf('%.3f', as.numeric(Sys.time())), '\\n')",
    "cat('unchanged', identical(state(), before), '\\n')",
    "options(veltrum.fork = FALSE)",
    "cat('again', identical(corlambda(small), expected), '\\n')",
    "invisible(readLines(file('stdin'), n = 1))"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  child <- processx::process$new(rscript, c("--vanilla", script), stdin = "|", stdout = "|",
                                 stderr = "|", cleanup = TRUE)
  on.exit(child$kill(), add = TRUE)
  next_line <- function() {
    for (i in 1:300) {
      line <- child$read_output_lines(n = 1)
      if (length(line)) return(line)
      if (!child$is_alive()) break
      child$poll_io(100)
    }
    stop("the R child said nothing more; its errors: ", child$read_all_error())
  }
  expect_identical(next_line(), "started")
  Sys.sleep(1)
  workers <- ps::ps_children(child$as_ps_handle())
  expect_length(workers, 1)
  sent <- as.numeric(Sys.time())
  child$interrupt()
  seen <- strsplit(next_line(), " ")[[1]]
  expect_identical(seen[1], "interrupt")
  expect_lt(as.numeric(seen[2]) - sent, 1)
  expect_identical(next_line(), "unchanged TRUE ")
  expect_identical(next_line(), "again TRUE ")
  # Killed and reaped: neither a zombie under the R process nor an orphan elsewhere.
  expect_length(ps::ps_children(child$as_ps_handle()), 0)
  expect_false(ps::ps_is_running(workers[[1]]))
  child$write_input("\n")
  child$wait(5000)
  expect_identical(child$get_exit_status(), 0L)
})
