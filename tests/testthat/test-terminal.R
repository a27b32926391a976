# Ctrl-C typed in an interactive R (in tmux) during fits over shards: the
# terminal sends SIGINT to R and to the nodes of a local cluster, which are
# in its process group (and ignore it once they hold shards). R is back at
# its prompt at once, and the next fit on the same shards is whole instead
# of hanging.

skip_on_cran()
skip_if_not(has_tmux(), "tmux is not installed")

test_that("Ctrl-C in a terminal stops a fit and a selection over shards, and the next fit answers", {
  fx <- shards_fixture(cuts = c(0, 1000, 2000, 3000), single = 0L)
  whole <- quorin(fx$x, fx$y, lambda = 15, prior = "zero")
  kinds <- c("psock", if (requireNamespace("mirai", quietly = TRUE)) "mirai")
  calls <- c(
    fit = "quorin(sh, lambda = 15, optimizer = 'descent', iterations = 1e7)",
    selection = "quorin_select(sh, optimizer = 'descent', iterations = 1e6)")
  for (kind in kinds) {
    terminal <- terminal_r()
    on.exit(close_terminal(terminal))
    saveRDS(fx, file.path(terminal$dir, "fixture.rds"))
    make <- if (kind == "psock") "parallel::makePSOCKcluster(3)" else
      "mirai::make_cluster(3)"
    for (line in c(mark_lines(),
                   "library(Quorin)",
                   sprintf("cl <- %s", make),
                   "fx <- readRDS('fixture.rds')",
                   "invisible(parallel::clusterCall(cl, function(fx) assign('fixture', fx, globalenv()), fx))",
                   "load <- function(k) { rows <- (fixture$cuts[k] + 1):fixture$cuts[k + 1]; list(x = fixture$x[rows, ], y = fixture$y[rows]) }",
                   "environment(load) <- globalenv()",
                   "sh <- quorin_shards(cl, load, 1:3)",
                   "mark('ready', TRUE)")) {
      type_line(terminal, line)
    }
    expect_true(isTRUE(terminal_value(terminal, "ready")),
                label = paste(kind, "setup:", terminal_screen(terminal)))
    for (what in names(calls)) {
      label <- paste(kind, what)
      started <- paste0(what, "-started")
      type_line(terminal, sprintf("mark('%s'); %s", started, calls[[what]]))
      expect_false(is.null(terminal_value(terminal, started)), label = label)
      Sys.sleep(1)  # into the fit's rounds
      sent <- Sys.time()
      type_ctrl_c(terminal)
      back <- prompt_time(terminal, paste0(what, "-prompt"))
      expect_false(is.null(back), label = paste(label, terminal_screen(terminal)))
      if (is.null(back)) break  # R hangs: the rest would wait in vain
      # a hang detector, not a timing
      expect_lt(as.double(back - sent, units = "secs"), 30, label = label)
      after <- paste0(what, "-after")
      type_line(terminal, sprintf(
        "mark('%s', tryCatch(quorin(sh, lambda = 15)$mean, error = conditionMessage))",
        after))
      got <- terminal_value(terminal, after)
      expect_false(is.null(got), label = paste(label, terminal_screen(terminal)))
      expect_equal(got, whole$mean, tolerance = 1e-8, label = label)
    }
    type_line(terminal, "parallel::stopCluster(cl); mark('stopped', TRUE)")
    terminal_value(terminal, "stopped", 30)
    close_terminal(terminal)
    on.exit()
  }
})
