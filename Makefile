# Every target installs what it needs that is missing, then builds the
# package from this checkout into .Rlib (nothing is written elsewhere).
R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/.Rlib
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))

SOURCES := DESCRIPTION NAMESPACE $(wildcard R/*.R src/*.cpp src/*.h src/Makevars*)
STAMP   := $(LIB)/Quorin/DESCRIPTION

.PHONY: deps install demo test check bench clean

deps: $(LIB)/.deps
$(LIB)/.deps: tools/deps.R
	@mkdir -p $(LIB)
	@$(RSCRIPT) tools/deps.R Rcpp RcppArmadillo BH testthat MASS
	@touch $@

install: $(STAMP)
$(STAMP): $(LIB)/.deps $(SOURCES)
	@$(R) CMD INSTALL --preclean --no-multiarch -l $(LIB) . >$(LIB)/install.log 2>&1 || \
	  { cat $(LIB)/install.log; exit 1; }
	@echo "Quorin installed into $(LIB)"

demo: install
	@$(RSCRIPT) demo/pima.R

test: install
	@$(RSCRIPT) tools/run-tests.R

# Times the risk models against their floor; writes bench/results.md.
bench: install
	@$(RSCRIPT) tools/deps.R bench
	@$(RSCRIPT) bench/bench.R

check: deps
	@$(RSCRIPT) tools/deps.R roxygen2 knitr rmarkdown
	@rm -rf check && mkdir check
	@cd check && $(R) CMD build .. && \
	  _R_CHECK_CRAN_INCOMING_=false $(R) CMD check --as-cran \
	  $(if $(shell command -v pdflatex),,--no-manual) Quorin_*.tar.gz

clean:
	rm -rf $(LIB) check src/*.o src/*.so
