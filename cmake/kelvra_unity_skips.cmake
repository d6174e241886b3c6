# Sources (relative to the repository) that a unity build (KELVRA_UNITY) compiles on their
# own: their file-local names (anonymous namespaces, static functions and constants) clash
# with those of a file in the same batch. A new clash shows as a redefinition or an
# ambiguous reference in a unity unit: add the file named in the error here.
set(KELVRA_UNITY_SKIPS
  tests/recognizers/transcriber_pool_test.cpp
)
