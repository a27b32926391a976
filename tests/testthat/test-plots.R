# What the plots show a reader: every label whole (none cut at the margin,
# none dropped for want of room), at the sizes users draw them, and groups
# named as the user knows them.

# The labels of the vertical axes that plot_fn() draws on a PNG device of
# `width` x `height` pixels, from its display list.
vertical_axis_labels <- function(plot_fn, width = 600, height = 450) {
  grDevices::png(tempfile(fileext = ".png"), width, height)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  plot_fn()
  drawn <- grDevices::recordPlot()[[1L]]
  labels <- list()
  for (entry in drawn) {
    args <- entry[[2L]]
    if (is.list(args) && length(args) >= 4L && identical(args[[1L]]$name, "C_axis") &&
        identical(args[[2L]], 2) && is.character(args[[4L]])) {
      labels[[length(labels) + 1L]] <- args[[4L]]
    }
  }
  labels
}

test_that("axis labels are sized and given a margin to show each one whole", {
  long <- c("(Intercept)", "Sepal.Length", "a_rather_long_feature_name", "x")
  many <- paste0("feature_number_", 1:40)
  sizes <- list(c(360, 360), c(600, 450), c(900, 700))
  for (labels in list(long, many)) for (size in sizes) {
    label <- sprintf("%d labels at %d x %d", length(labels), size[1], size[2])
    grDevices::png(tempfile(fileext = ".png"), size[1], size[2])
    fitted <- Quorin:::axis_labels(labels)
    # as the plot will have it: the margin's width against the widest label
    # at the size chosen, the room of a label against its height
    csi <- graphics::par("csi")
    wide <- max(graphics::strwidth(labels, units = "inches", cex = fitted$cex))
    tall <- graphics::strheight("M", units = "inches", cex = fitted$cex)
    room <- (graphics::par("fin")[2] - (fitted$mar[1] + fitted$mar[3]) * csi) /
      (1.08 * length(labels))
    grDevices::dev.off()
    expect_gt(fitted$mar[2] * csi, wide + 0.5 * csi, label = label)
    expect_gte(room, 1.15 * tall, label = label)
    expect_lte(fitted$cex, 1, label = label)
  }
})

test_that("every plot labels its classes and weights whole, one against the rest by name", {
  iris2 <- droplevels(subset(iris, Species != "setosa"))
  set.seed(1)
  wide <- data.frame(matrix(rnorm(100 * 40), 100, 40,
                            dimnames = list(NULL, paste0("feature_", 1:40))))
  wide$y <- factor(ifelse(wide$feature_1 + rnorm(100) > 0, "up", "down"))
  two <- quorin(Species ~ ., data = iris2)
  many <- quorin(y ~ ., data = wide)
  joint <- quorin(Species ~ ., data = iris)
  ovr <- quorin(Species ~ ., data = iris, multiclass = "ovr")
  weights <- c("(Intercept)", "Sepal.Length", "Sepal.Width", "Petal.Length",
               "Petal.Width")
  cases <- list(
    list(plot = function() plot(two), labels = list(c("versicolor", "virginica"))),
    list(plot = function() plot(two, which = "coefficients"), labels = list(weights)),
    list(plot = function() plot(many, which = "coefficients"),
         labels = list(c("(Intercept)", paste0("feature_", 1:40)))),
    list(plot = function() plot(joint), labels = list(levels(iris$Species))),
    list(plot = function() plot(joint, which = "coefficients"),
         labels = rep(list(weights), 3)),
    list(plot = function() plot(ovr),
         labels = lapply(levels(iris$Species), function(k) c("the rest", k))))
  for (k in seq_along(cases)) {
    expect_identical(vertical_axis_labels(cases[[k]]$plot), cases[[k]]$labels,
                     label = paste("plot", k))
  }
})
