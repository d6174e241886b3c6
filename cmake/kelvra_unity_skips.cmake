# Sources (relative to the repository) that a unity build (KELVRA_UNITY) compiles on their
# own: their file-local names (anonymous namespaces, static functions and constants) clash
# with those of a file in the same batch. A new clash shows as a redefinition or an
# ambiguous reference in a unity unit: add the file named in the error here.
set(KELVRA_UNITY_SKIPS
  tests/core/task_lifetimes_test.cpp
  tests/recognizers/transcriber_pool_test.cpp
  tests/records/job_test.cpp
  tests/records/model_catalogue_test.cpp
  tests/records/pipeline_test.cpp
  tests/records/saved_prompt_test.cpp
  tests/records/transcript_test.cpp
  tests/records/watch_config_test.cpp
)
