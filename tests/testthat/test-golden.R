# The library's intensities, the location and the shrunk variances to the bit, for data that are
# the same doubles everywhere (helper-golden.R): every sum on the way to the library is taken in
# one fixed order of plain double operations, so these hold under every BLAS, thread count and
# architecture. make test runs this file under each BLAS. lambda through the cross-products is
# the BLAS's products' own, and has no golden bits.

golden <- list(
  wide = c(lambda = "0x1.6b898a9bc1967p-1", lambda_var = "0x1.7d139ea350336p-2", location = "-0x1.f4248a8666666p-3", variance = "0x1.0d85c7c6386edp-3"),
  tall_weighted = c(lambda = "0x1.d57af37daa38p-2", lambda_var = "0x1.32062268b0892p-1", location = "-0x1.b9d8b4d6fbc1cp-7", variance = "0x1.65ac90b56b974p-2"),
  far_from_zero = c(lambda = "0x1.a1dac1e09e856p-1", lambda_var = "0x1.2e548f961fa3ap-1", location = "0x1.7d784020e185ap+26", variance = "0x1.ec931011a90cbp-3"),
  wider = c(lambda = "0x1.e8fa91ca6f29ap-1", lambda_var = "0x1.f0370d7fe2ac6p-2", location = "0x1.7c8e7b42a409fp+1", variance = "0x1.082bdfe7a66cdp-2"),
  long = c(lambda = "0x1.6ee68cbd4d3b8p-5", lambda_var = "0x1.34e60d8edb83dp-5", location = "0x1.503ea630ba16p-10", variance = "0x1.f37bb5e6f74a1p-3"),
  missing = c(lambda = "0x1.173b41597330cp-1", lambda_var = "0x1.e59525efd716ep-2", location = "-0x1.15c5b1b84bda1p-2", variance = "0x1.a6a3d30df815dp-2"),
  tiny = c(lambda = "0x1.b54904bad818cp-1", lambda_var = "0x1p+0", location = "0x1.00038575caaabp-445", variance = "0x1.367a9fe36133p-902"),
  huge = c(lambda = "0x1.3e090ac684f14p-1", lambda_var = "0x1.35d32349aa3abp-1", location = "0x1.3af1b3eeaaaaap+447", variance = "0x1.051653b17a68bp+898"),
  target_far = c(lambda = "0x1.7f82e66c3ffefp-1", lambda_var = "0x1.2e38ea4c3b6f3p-206", location = "-0x1.0c5c96dd9999ap-3", variance = "0x1.48bd31d532c87p-2")
)

test_that("the intensities, the location and the shrunk variances have the same bits everywhere", {
  for (case in golden_cases) {
    x <- golden_data(case)
    w <- golden_weights(case, nrow(x))
    fit <- shrinkage(x, weights = w, target = case$target, na.rm = case$na.rm, method = "pairs")
    got <- c(lambda = corlambda(x, weights = w, na.rm = case$na.rm, method = "pairs"),
             lambda_var = varlambda(x, weights = w, target = case$target, na.rm = case$na.rm),
             location = location(fit)[[case$check]],
             variance = var_shrink(fit)[[case$check]])
    expect_identical(sprintf("%a", got), unname(golden[[case$name]]), label = case$name)
  }
})
