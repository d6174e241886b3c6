# Sources (relative to the repository) that a unity build (KELVRA_UNITY) compiles on their
# own: their file-local names (anonymous namespaces, static functions and constants) clash
# with those of a file in the same batch. A new clash shows as a redefinition or an
# ambiguous reference in a unity unit: add the file named in the error here.
set(KELVRA_UNITY_SKIPS
  src/app/shutdown.cpp
  src/app/tray.cpp
  src/audio/recording_service.cpp
  src/commands/model_selection.cpp
  src/commands/offline_inference.cpp
  src/diarization/diarization_stream.cpp
  src/diarization/speaker_turns.cpp
  src/download/http_client.cpp
  src/live/dictation.cpp
  src/live/dictation_text.cpp
  src/live/dictation_thread.cpp
  src/live/file_transcription.cpp
  src/live/meeting.cpp
  src/live/meeting_finalize.cpp
  src/live/subtitles.cpp
  src/live/uts.cpp
  src/text_processing/numbers_en.cpp
  src/text_processing/numbers_es.cpp
  src/text_processing/numbers_fr.cpp
  src/text_processing/numbers_it.cpp
  src/text_processing/numbers_nl.cpp
  src/text_processing/numbers_pt.cpp
  tests/recognizers/transcriber_pool_test.cpp
)
