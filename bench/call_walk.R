# Walks one call through the package's own functions: how many calls, in how many files, how
# many moves from one file to another, and how many vectors of n x p doubles or more it
# allocates. Rscript bench/call_walk.R SOURCE_DIR, with the package installed from SOURCE_DIR.
args <- commandArgs(TRUE)
source_dir <- if (length(args)) args[1] else "."
suppressPackageStartupMessages(library(veltrum))
ns <- asNamespace("veltrum")

# Which file of R/ defines each function, from the sources' top-level assignments.
defined_in <- list()
for (file in list.files(file.path(source_dir, "R"), "\\.R$", full.names = TRUE)) {
  for (e in parse(file, keep.source = FALSE)) {
    if (is.call(e) && as.character(e[[1]]) %in% c("<-", "=") && is.call(e[[3]]) &&
        identical(e[[3]][[1]], as.name("function"))) {
      defined_in[[as.character(e[[2]])]] <- basename(file)
    }
  }
}
names_traced <- intersect(names(defined_in), ls(ns, all.names = TRUE))
calls <- character(0)
for (name in names_traced) {
  suppressMessages(trace(name, tracer = bquote(calls <<- c(calls, .(name))), print = FALSE,
                         where = ns))
}
assign("calls", character(0), globalenv())

walk <- function(label, expr, np) {
  calls <<- character(0)
  assign("calls", character(0), globalenv())
  allocations <- tempfile()
  Rprofmem(allocations, threshold = 8 * np)
  force(expr)
  Rprofmem(NULL)
  seen <- get("calls", globalenv())
  files <- unlist(defined_in[seen])
  big <- length(grep("^[0-9]+ :", readLines(allocations)))
  if (nzchar(Sys.getenv("VELTRUM_WALK_FILES"))) print(rle(files)$values)
  cat(sprintf("%-40s calls %4d  files %2d  moves between files %4d  n x p allocations %2d\n",
              label, length(seen), length(unique(files)), sum(files[-1] != files[-length(files)]),
              big))
}

set.seed(1)
n <- 50
p <- 5000
x <- matrix(rnorm(n * p), n)
fit <- shrinkage(x, lambda = 0.5)
b <- matrix(rnorm(p * 3), p)
new <- matrix(rnorm(20 * p), 20)
options(veltrum.fork = FALSE)
walk("corlambda(x)", corlambda(x), n * p)
if ("method" %in% names(formals(corlambda))) {
  walk("corlambda(x, method = \"pairs\")", corlambda(x, method = "pairs"), n * p)
}
walk("shrinkage(x)", shrinkage(x), n * p)
walk("solve(fit, b)", solve(fit, b), n * p)
walk("mahalanobis_shrink(fit, newdata)", mahalanobis_shrink(fit, new), n * p)
