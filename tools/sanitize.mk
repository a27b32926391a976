# Compiler flags for `make sanitize` (R_MAKEVARS_USER): the package's code,
# with the Rcpp, Armadillo and Boost templates it instantiates, is built with
# AddressSanitizer and UndefinedBehaviorSanitizer. Division by zero in
# floating point is left out on purpose: lambda / 0 is how an empty set of
# terms gives NaN.
SAN = -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=undefined,float-cast-overflow
CXXFLAGS = -g -O1 $(SAN)
CXX11FLAGS = -g -O1 $(SAN)
CXX14FLAGS = -g -O1 $(SAN)
CXX17FLAGS = -g -O1 $(SAN)
CXX20FLAGS = -g -O1 $(SAN)
LDFLAGS = $(SAN)
