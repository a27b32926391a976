# The machine that runs the tests may be shared: fits from R's interface use
# two threads, enough for their passes to be split.
options(quorin.threads = 2L)
