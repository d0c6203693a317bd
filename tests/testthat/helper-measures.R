# Measures by name: the codes the native entries take and the names of each
# family, read from the package's name table, so that no test writes a code.

# The code of measure `name` of `family` ("beta", "alpha", "unifrac" or
# "normalize"); several names give several codes.
code_of <- function(family, name) unname(vornix:::measures(family)$code[name])

# The measures of a family by their own names (synonyms left out).
measure_names <- function(family) names(vornix:::measures(family)$code)

# Codes outside a family's table (and NA): invalid codes for its entry.
invalid_codes <- function(family) {
  codes <- vornix:::measures(family)$code
  c(setdiff(0:(max(codes) + 1L), codes), NA_integer_)
}

# Alpha index `index` of table `x` (samples as rows) through the native
# entry, with the extra argument `extra`.
native_alpha <- function(index, x, extra = NULL, norm = "none", cpus = 1L)
  .Call(vornix:::C_alpha_div, code_of("alpha", index), x, 1L, code_of("normalize", norm), cpus,
        extra)
