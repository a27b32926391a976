# Every target installs what it needs that is missing, then builds the
# package from this checkout into .Rlib (nothing is written elsewhere).
R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/.Rlib
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))
# Where the tests and the benchmark keep the compiled straightforward
# evaluation (tests/testthat/helper-straightforward.R), so that it is built
# once, not in every session.
CACHE   := $(CURDIR)/.cache
export QUORIN_CACHE_DIR ?= $(CACHE)
# lubridate (which caret brings) asks timedatectl for the time zone when TZ
# is unset, and warns where there is no systemd (containers, CI).
export TZ ?= $(shell cat /etc/timezone 2>/dev/null || echo UTC)

SOURCES := DESCRIPTION NAMESPACE $(wildcard R/*.R src/*.cpp src/*/*.h src/Makevars*) \
           $(wildcard vignettes/*.Rmd man/*.Rd)
STAMP   := $(LIB)/Quorin/DESCRIPTION

.PHONY: deps tune install vignette demo test check bench fuzz valgrind sanitize clean

# mirai (some 50 s, most of it compiling nanonext's bundled C libraries)
# for the tests of fits over shards on its clusters.
deps: $(LIB)/.deps
$(LIB)/.deps: tools/deps.R Makefile
	@mkdir -p $(LIB)
	@$(RSCRIPT) tools/deps.R Rcpp RcppArmadillo BH cli testthat MASS generics knitr markdown Matrix janeaustenr \
	  caret parsnip workflows mirai
	@touch $@

# tune and what it brings (some four minutes on two cores, most of them
# compiling), for make test to run the tuning of the parsnip engine too.
tune: deps
	@$(RSCRIPT) tools/deps.R tune

# R CMD INSTALL from a checkout installs built vignettes but does not build
# them: install, build them with the installed package into inst/doc, then
# install again, which reuses the compiled code (inst/doc, a scratch copy, is
# removed again so that R CMD build never sees stale files there).
install: $(STAMP)
$(STAMP): $(LIB)/.deps $(SOURCES)
	@$(R) CMD INSTALL --preclean --no-multiarch -l $(LIB) . >$(LIB)/install.log 2>&1 || \
	  { cat $(LIB)/install.log; exit 1; }
	@$(RSCRIPT) tools/vignettes.R >>$(LIB)/install.log 2>&1 || \
	  { cat $(LIB)/install.log; exit 1; }
	@$(R) CMD INSTALL --no-multiarch -l $(LIB) . >>$(LIB)/install.log 2>&1 || \
	  { cat $(LIB)/install.log; exit 1; }
	@rm -rf inst/doc; rmdir inst 2>/dev/null || true
	@echo "Quorin installed into $(LIB), with its vignette"

# The vignette with its comparison against glmnet, which this installs.
vignette: install
	@$(RSCRIPT) tools/deps.R glmnet
	@$(RSCRIPT) tools/vignettes.R
	@$(R) CMD INSTALL --no-multiarch -l $(LIB) . >>$(LIB)/install.log 2>&1 || \
	  { cat $(LIB)/install.log; exit 1; }
	@rm -rf inst/doc; rmdir inst 2>/dev/null || true
	@echo "Vignette rebuilt: vignette(\"getting-started\", package = \"Quorin\")"

demo: install
	@$(RSCRIPT) demo/pima.R

# tmux, for the tests that type Ctrl-C into an interactive R; they skip
# where it cannot be installed.
test: install
	-@$(RSCRIPT) tools/deps.R --system tmux
	@$(RSCRIPT) tools/run-tests.R

# Times the risk models against their floor and the straightforward
# evaluation, and fits for users against glm, e1071's svm and LiblineaR, dense
# and on a sparse text-like problem (bench/sparse.R), K classes jointly
# against nnet::multinom on mlbench's sets (bench/joint.R), weights on
# imbalanced data beside glm with balancing weights (bench/weights.R), a fit
# on 1 to 8 threads beside glm.fit and the default threads against one
# thread with a busy process on every core, started by the benchmark
# (bench/threads.R), the default fit's accuracy and log loss beside the
# peers (bench/accuracy.R), and prior = "better"'s certificate beside the
# zero prior's on six sets of mlbench and kernlab (bench/prior.R); writes
# bench/results.md.
bench: install
	@$(RSCRIPT) tools/deps.R bench e1071 LiblineaR nnet mlbench glmnet kernlab
	@$(RSCRIPT) bench/bench.R

# A longer fuzz campaign; QUORIN_FUZZ_SECONDS (default 300), QUORIN_FUZZ_CASES
# and QUORIN_FUZZ_SEED set its budget and start (tools/fuzz.R).
fuzz: install
	@$(RSCRIPT) tools/fuzz.R

# The test suite under valgrind (a small fuzz budget, generous per-call time
# limits: everything runs some 50 times slower); fails on any invalid access
# or leak whose stack passes through the package's library.
VALGRIND_DIR := $(CURDIR)/.valgrind
valgrind: install
	@command -v valgrind >/dev/null || { echo "valgrind is missing (apt-get install valgrind)"; exit 1; }
	@rm -rf $(VALGRIND_DIR) && mkdir -p $(VALGRIND_DIR)
	-QUORIN_FUZZ_CASES=$${QUORIN_FUZZ_CASES:-300} QUORIN_FUZZ_CALL_SECONDS=60 QUORIN_TESTS_ONE_PROCESS=true \
	  $(R) -d "valgrind --leak-check=full --show-leak-kinds=definite,indirect \
	    --errors-for-leak-kinds=definite,indirect --num-callers=50 \
	    --log-file=$(VALGRIND_DIR)/%p.log" --vanilla --no-echo -f tools/run-tests.R \
	  2>&1 | tee $(VALGRIND_DIR)/tests.out
	@$(RSCRIPT) tools/valgrind-report.R $(VALGRIND_DIR)/tests.out $(VALGRIND_DIR)/*.log

# The package built with AddressSanitizer and UndefinedBehaviorSanitizer
# into .Rlib-sanitize, then the test suite with the runtime preloaded into R.
# Leak detection is off here (R itself keeps memory to the end); valgrind
# covers leaks. The vignette is built with the plain install, for the
# sanitizer build to install too.
SAN_LIB := $(CURDIR)/.Rlib-sanitize
sanitize: install
	@mkdir -p $(SAN_LIB)
	@$(RSCRIPT) tools/vignettes.R
	@R_MAKEVARS_USER=$(CURDIR)/tools/sanitize.mk \
	  $(R) CMD INSTALL --preclean --clean --no-test-load --no-multiarch -l $(SAN_LIB) . >$(SAN_LIB)/install.log 2>&1 || \
	  { cat $(SAN_LIB)/install.log; exit 1; }
	@rm -rf inst/doc; rmdir inst 2>/dev/null || true
	@echo "Quorin (sanitizers) installed into $(SAN_LIB)"
	@LD_PRELOAD="$$($${CXX:-g++} -print-file-name=libasan.so) $$($${CXX:-g++} -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  R_LIBS=$(SAN_LIB):$(LIB) $(RSCRIPT) tools/run-tests.R

check: tune
	@$(RSCRIPT) tools/deps.R roxygen2 glmnet
	@$(RSCRIPT) tools/deps.R --system qpdf
	@rm -rf check && mkdir check
	@cd check && $(R) CMD build .. && \
	  _R_CHECK_CRAN_INCOMING_=false $(R) CMD check --as-cran \
	  $(if $(shell command -v pdflatex),,--no-manual) Quorin_*.tar.gz

clean:
	rm -rf $(LIB) $(SAN_LIB) $(VALGRIND_DIR) $(CACHE) check src/*.o src/*.so
