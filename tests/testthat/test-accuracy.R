# Answers at small lambda against 256-bit references (fixtures/accuracy.rds): none is given off by
# more than 1e-6, and those far inside it, without the package's judgement, are given.

test_that("no answer off by more than 1e-6 is given, and accurate ones are not refused", {
  fixture <- readRDS(test_path("fixtures", "accuracy.rds"))
  for (case in fixture$cases) {
    given <- accuracy_answers(case)
    for (answer in accuracy_answer_names) {
      label <- paste(case$id, answer)
      value <- given[[answer]]
      if (is.character(value)) {
        expect_match(value, "would be inaccurate in double precision", label = label)
        # Answers near the tolerance cross it with the BLAS and its threads: only those far
        # inside it must be given.
        unjudged <- case$today$unjudged_error[case$today$answer == answer]
        expect_gt(unjudged, 1e-9, label = label)
      } else {
        expect_lte(accuracy_error(answer, value, case$reference[[answer]]), fixture$tolerance,
                   label = label)
      }
    }
  }
})
