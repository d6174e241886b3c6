#pragma once
// The names of the events the program sends to its pages, in one place: the pages listen
// for exactly these texts, so an emitter names its event here and nowhere else.

#include <string_view>

namespace kelvra::events {

// --- Dictation and its recording modes ---
// Dictation started (true) or stopped (false).
inline constexpr std::string_view kDictationToggle = "dictation-toggle";
// Typing into the focused program on or off.
inline constexpr std::string_view kTypingToggled = "typing-toggled";
// Dictation failed, with its message.
inline constexpr std::string_view kDictationError = "dictation-error";
// The microphone is opening ("mic") or listening ("ready").
inline constexpr std::string_view kRecordingPhase = "recording-phase";
// A recording session's id.
inline constexpr std::string_view kRecordingSessionStarted = "recording-session-started";
// A recording ended, with what it saved.
inline constexpr std::string_view kRecordingFinished = "recording-finished";
// Dictation's text so far.
inline constexpr std::string_view kTranscriptUpdate = "transcript-update";
// A model switch asks the page to start dictation again.
inline constexpr std::string_view kRestartDictation = "restart-dictation";
// The notes recording is on or off.
inline constexpr std::string_view kNotesRecordingState = "notes-recording-state";
// The toast window's state and message.
inline constexpr std::string_view kShowDictationToast = "show-dictation-toast";
// Dictation hears speech or not.
inline constexpr std::string_view kVadState = "vad-state";
// The turn detector's loading status text.
inline constexpr std::string_view kTurnDetectorStatus = "turn-detector-status";

// --- Always-on listening and its voice triggers ---
// "listening", "dictating" or "disabled".
inline constexpr std::string_view kAlwaysOnStateChanged = "always-on-state-changed";
// Always-on listening stopped after its idle time.
inline constexpr std::string_view kAlwaysOnTimeout = "always-on-timeout";
// A spoken command starts a meeting.
inline constexpr std::string_view kVoiceTriggerMeetingStart = "voice-trigger-meeting-start";
// A spoken command stops the meeting.
inline constexpr std::string_view kVoiceTriggerMeetingStop = "voice-trigger-meeting-stop";
// A spoken command opens the scratchpad.
inline constexpr std::string_view kVoiceTriggerScratchpad = "voice-trigger-scratchpad";

// --- Meetings and subtitles (the two-sided live service) ---
// The meeting recording is on or off.
inline constexpr std::string_view kMeetingRecordingState = "meeting-recording-state";
// The meeting is draining before it stops.
inline constexpr std::string_view kMeetingRecordingStopping = "meeting-recording-stopping";
// The tray brought up the meeting window.
inline constexpr std::string_view kMeetingWindowOpened = "meeting-window-opened";
// A final segment of the microphone side.
inline constexpr std::string_view kMeetingLocalTranscript = "meeting-local-transcript";
// The microphone side's partial text.
inline constexpr std::string_view kMeetingLocalPartial = "meeting-local-partial";
// A final segment of the other side.
inline constexpr std::string_view kMeetingRemoteTranscript = "meeting-remote-transcript";
// The other side's partial text.
inline constexpr std::string_view kMeetingRemotePartial = "meeting-remote-partial";
// Subtitles started or stopped.
inline constexpr std::string_view kSubtitlesToggle = "subtitles-toggle";
// A final subtitle of the microphone side.
inline constexpr std::string_view kSubtitleLocalTranscript = "subtitle-local-transcript";
// The microphone side's partial subtitle.
inline constexpr std::string_view kSubtitleLocalPartial = "subtitle-local-partial";
// A final subtitle of the other side.
inline constexpr std::string_view kSubtitleRemoteTranscript = "subtitle-remote-transcript";
// The other side's partial subtitle.
inline constexpr std::string_view kSubtitleRemotePartial = "subtitle-remote-partial";
// The microphone side hears speech or not.
inline constexpr std::string_view kLocalVadState = "local-vad-state";
// The other side hears speech or not.
inline constexpr std::string_view kRemoteVadState = "remote-vad-state";
// The meeting's microphone was lost, suspended, is back or moved to another device:
// {"state":"lost"|"suspended"|"back"|"moved","message":<what the user is told>}.
inline constexpr std::string_view kMicrophoneState = "microphone-state";
// The program the other side's sound comes from.
inline constexpr std::string_view kSourceAppChanged = "source-app-changed";
// New speaker segments of the live diarizer.
inline constexpr std::string_view kDiarizationUpdate = "diarization-update";
// A recording's replay reached its end.
inline constexpr std::string_view kReplayFinished = "replay-finished";

// --- File transcription ---
// A status line of the file's work.
inline constexpr std::string_view kFileTranscriptionStatus = "file-transcription-status";
// How far the file's decoding is.
inline constexpr std::string_view kFileTranscriptionProgress = "file-transcription-progress";
// The stored history item's id.
inline constexpr std::string_view kFileTranscriptionComplete = "file-transcription-complete";
// The file's failure text.
inline constexpr std::string_view kFileTranscriptionError = "file-transcription-error";

// --- Jobs and pipelines ---
// A job record as it changed.
inline constexpr std::string_view kJobUpdate = "job-update";
// A running job's progress.
inline constexpr std::string_view kJobProgress = "job-progress";
// A segment a job's transcription found.
inline constexpr std::string_view kJobTranscriptSegment = "job-transcript-segment";
// A job's language-model step began.
inline constexpr std::string_view kJobLlmStart = "job-llm-start";
// A piece of a job's language-model answer.
inline constexpr std::string_view kJobLlmToken = "job-llm-token";
// A job's language-model answer in full.
inline constexpr std::string_view kJobLlmComplete = "job-llm-complete";
// How much of the prompt the model has read.
inline constexpr std::string_view kJobLlmInputTokens = "job-llm-input-tokens";
// A job went without its language-model steps.
inline constexpr std::string_view kJobLlmSkipped = "job-llm-skipped";

// --- History ---
// The history changed; pages reload it.
inline constexpr std::string_view kHistoryUpdated = "history-updated";

// --- Speech models ---
// The list of models changed.
inline constexpr std::string_view kModelsUpdated = "models-updated";
// A different speech model is now loaded.
inline constexpr std::string_view kModelChanged = "model-changed";
// A model is loading, or finished or failed to.
inline constexpr std::string_view kModelLoadingState = "model-loading-state";
// The idle model was unloaded.
inline constexpr std::string_view kModelUnloaded = "model-unloaded";
// A speech model's download progress.
inline constexpr std::string_view kDownloadProgress = "download-progress";
// The offline model's download progress.
inline constexpr std::string_view kOfflineDownloadProgress = "offline-download-progress";
// The diarizer's download progress.
inline constexpr std::string_view kDiarizationDownloadProgress = "diarization-download-progress";

// --- Language models ---
// The language model's status text.
inline constexpr std::string_view kLlmStatus = "llm-status";
// A piece of the assistant's answer.
inline constexpr std::string_view kLlmToken = "llm-token";
// A language model's download progress.
inline constexpr std::string_view kLlmDownloadProgress = "llm-download-progress";

// --- Sign-in ---
// The signed-in account's e-mail, or null.
inline constexpr std::string_view kOauthChanged = "oauth-changed";
// Whether the sign-in page opened, and its address.
inline constexpr std::string_view kOauthBrowser = "oauth-browser";

// --- Windows, tray and devices ---
// The main window is to show a view.
inline constexpr std::string_view kNavigateTo = "navigate-to";
// The main window is to show the performance setup.
inline constexpr std::string_view kShowPerformanceSetup = "show-performance-setup";
// The tooltip window's text.
inline constexpr std::string_view kShowTooltipText = "show-tooltip-text";
// The tooltip window is to hide.
inline constexpr std::string_view kHideTooltip = "hide-tooltip";
// To a window's own page (payload null): its close was refused and it stays open.
inline constexpr std::string_view kWindowCloseRequested = "window-close-requested";
// To a window's own page: a local file dropped on it, with its path (the web engine does not tell pages).
inline constexpr std::string_view kFileDropped = "file-dropped";
// The audio devices changed.
inline constexpr std::string_view kDeviceChanged = "device-changed";

// --- Logs and failures ---
// A log line forwarded to the pages.
inline constexpr std::string_view kLogRecord = "log-record";
// A line for the page's system log.
inline constexpr std::string_view kSystemLog = "system-log";
// Background work failed, with its text.
inline constexpr std::string_view kBackgroundError = "background-error";

}  // namespace kelvra::events
