# What the R benchmarks measure about one call, shared by them (source()d; Linux only).
# profile_call(f, bytes) calls f() once and gives
#   value        what f() returned;
#   seconds      the time the call took;
#   peak_mb      the process's peak resident memory during the call above what was resident
#                when it began: after a collection, the kernel's high-water mark is reset to the
#                memory resident then (5 written to /proc/self/clear_refs) and VmHWM read after
#                the call, so what built the input, and its temporaries, are not counted;
#   allocations  one line for each vector of `bytes` or more that the call allocated, with its
#                size and the R functions it was allocated in (from Rprofmem).
# The call runs inline (option veltrum.fork = FALSE): a long one would otherwise run its native
# part in a forked child, whose memory and allocations this process cannot see.
# seconds(f) times short calls, repeated until they add up to a measurable time.

status_kb <- function(field) {
  line <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^:]*:\\s*([0-9]+) kB$", "\\1", line))
}

profile_call <- function(f, bytes) {
  log <- tempfile()
  on.exit(unlink(log))
  # Compiled now, or R's compiler would allocate inside the call when it compiles f.
  f <- compiler::cmpfun(f)
  inline <- options(veltrum.fork = FALSE)
  on.exit(options(inline), add = TRUE)
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")
  before <- status_kb("VmRSS")
  Rprofmem(log, threshold = bytes)
  seconds <- system.time(value <- f())[["elapsed"]]
  Rprofmem(NULL)
  peak_mb <- (status_kb("VmHWM") - before) / 1024
  # "1600048 :\"crossprod\" \"f\" " -> "1600048 crossprod < f"
  lines <- grep("^[0-9]+ :", readLines(log), value = TRUE)
  allocations <- vapply(strsplit(lines, " :"), function(parts) {
    paste(parts[1], paste(scan(text = parts[2], what = "", quiet = TRUE), collapse = " < "))
  }, "")
  list(value = value, seconds = seconds, peak_mb = peak_mb, allocations = allocations)
}

# Seconds per call of f, over as many calls as take 50 ms at least (the clock ticks in ms).
seconds <- function(f) {
  calls <- 1
  repeat {
    elapsed <- system.time(for (i in seq_len(calls)) f(), gcFirst = FALSE)[["elapsed"]]
    if (elapsed >= 0.05) return(elapsed / calls)
    calls <- calls * max(2, ceiling(0.06 / max(elapsed, 0.001)))
  }
}
