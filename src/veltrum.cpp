// The library's sources live in interface/ (what the host calls) and estimators/ (the
// arithmetic); sources.mk lists them. R's package checks expect a source file at the top
// of src/, and this is it: it defines nothing.
