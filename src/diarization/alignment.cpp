/*
 * Matches transcript words, which carry only a start time, to speaker segments, which have a start
 * and an end. Some functions tidy a segment list by merging, relabelling or closing gaps; two
 * others label each word with a speaker and a reason, one sentence by sentence, the other word by
 * word. Both estimate how far the words lag behind the segments and compare on corrected times,
 * yet return the words with their original times. The smoothing pass at the end then acts on the
 * reasons that the word-by-word path leaves.
 */
#include "diarization/alignment.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <cwctype>
#if !defined(_WIN32)
#include <locale.h>
#endif

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ascii_text.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "diarization/diarization_helpers.hpp"

namespace kelvra::diarization {

namespace {

constexpr std::string_view kAlignmentLog = kAlignmentLogTarget;
using records::SpeakerSegment;
using records::SpeakerWord;
using records::WordSpan;

// The IEEE total order, so that every value (NaN included) has its place in a sort.
using detail::total_order_key;

// Stable, so segments that start together keep their input order.
void sort_by_start(std::vector<SpeakerSegment>& segments) {
  std::stable_sort(segments.begin(), segments.end(),
                   [](const SpeakerSegment& a, const SpeakerSegment& b) { return total_order_key(a.start) < total_order_key(b.start); });
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Halves away from zero, like the block boundaries are counted.
bool at_chunk_boundary(float v) {
  // Boundaries lie at multiples of 10 s, zero included: 19.7 rounds to 20 and is 0.3 away, so it
  // counts; 14.0 rounds to 10 and is 4 away, so it does not.
  const float boundary = std::round(v / 10.0F) * 10.0F;
  return std::fabs(v - boundary) < 0.5F;
}

}  // namespace

// Works on a sorted copy and compares each segment with the last one written only, so another
// speaker's segment in between keeps two segments of one speaker apart.
std::vector<SpeakerSegment> merge_segments(const std::vector<SpeakerSegment>& segments) {
  if (segments.empty()) return {};
  auto sorted = segments;
  sort_by_start(sorted);
  std::vector<SpeakerSegment> out{sorted.front()};
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // Taken anew on each pass, because push_back may move the vector's elements.
    auto& r = out.back();
    const auto& s = sorted[i];
    // Overlaps and pauses up to 0.2 s are joined: 1.0–2.0 and 2.15–3.0 become 1.0–3.0. The max
    // below keeps the longer end when the later segment lies wholly inside the earlier one.
    if (s.speaker_id == r.speaker_id && s.start <= r.end + 0.2F) {
      r.end = std::max(r.end, s.end);
    } else {
      out.push_back(s);
    }
  }
  if (out.size() < segments.size())
    core::log_info(kAlignmentLog, "[DIARIZATION] Merged {} raw segments → {} consolidated segments", segments.size(), out.size());
  return out;
}

// Gives the segments of very short speakers that occur only at chunk boundaries to the speaker
// they most often sit next to. Changes the list in place; it is also left sorted by start, but
// only if such a speaker was found.
void reconcile_chunk_artifact_speakers(std::vector<SpeakerSegment>& segments) {
  if (segments.size() < 2) return;
  struct Coverage {
    float total = 0;
    float longest = 0;
    std::vector<SpeakerSegment> pieces;
  };
  std::map<std::uint64_t, Coverage> by_speaker;
  float all = 0;
  for (const auto& s : segments) {
    auto& c = by_speaker[s.speaker_id];
    const float d = s.end - s.start;
    c.total += d;
    c.longest = std::max(c.longest, d);
    c.pieces.push_back(s);
    all += d;
  }
  // Written as a negation so that a NaN sum returns here as well as a zero or negative one.
  if (!(all > 0)) return;

  std::vector<std::uint64_t> artefacts;
  for (const auto& [speaker, c] : by_speaker) {
    // Both limits must hold. Three pieces of 0.2 s each add up to 0.6 s and keep their speaker,
    // although each piece is short.
    if (!(c.total < 0.5F && c.longest < 0.3F)) continue;
    // One piece away from the boundaries is enough to keep the speaker as real; each piece needs
    // just one of its two ends near a boundary.
    const bool at_seams = std::all_of(c.pieces.begin(), c.pieces.end(), [](const SpeakerSegment& s) {
      return at_chunk_boundary(s.start) || at_chunk_boundary(s.end);
    });
    if (at_seams) {
      core::log_info(kAlignmentLog,
                     "[DIARIZATION] SPEAKER_{} identified as chunk artifact ({:.2f}s coverage, max seg {:.2f}s, at chunk "
                     "boundaries)",
                     speaker, c.total, c.longest);
      artefacts.push_back(speaker);
    } else {
      core::log_info(kAlignmentLog,
                     "[DIARIZATION] SPEAKER_{} has low coverage ({:.2f}s) but segments don't align with chunk boundaries "
                     "— keeping as real speaker",
                     speaker, c.total);
    }
  }
  if (artefacts.empty()) return;
  // The neighbour counts below read adjacent elements as adjacent in time, so the order must be
  // set first.
  sort_by_start(segments);
  const std::set<std::uint64_t> artefact_set(artefacts.begin(), artefacts.end());
  std::map<std::uint64_t, std::uint64_t> target;
  for (auto x : artefacts) {
    std::map<std::uint64_t, std::size_t> counts;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (segments[i].speaker_id != x) continue;
      // Neighbours that are artefacts themselves do not count, so an artefact is never merged into
      // another one. A speaker on both sides of the same piece counts twice.
      if (i > 0 && !artefact_set.contains(segments[i - 1].speaker_id)) ++counts[segments[i - 1].speaker_id];
      if (i + 1 < segments.size() && !artefact_set.contains(segments[i + 1].speaker_id))
        ++counts[segments[i + 1].speaker_id];
    }
    // With only artefacts around it, the speaker has no target and keeps its id.
    if (counts.empty()) continue;
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it)
      if (it->second > best->second) best = it;
    target[x] = best->first;
    core::log_info(kAlignmentLog,
                   "[DIARIZATION] Reconciling SPEAKER_{} → SPEAKER_{} (chunk artifact, {:.2f}s coverage, most adjacent to "
                   "SPEAKER_{})",
                   x, best->first, by_speaker[x].total, best->first);
  }
  // Relabelling waits until all targets are known; doing it inside the loop above would change the
  // neighbours that later artefacts count.
  for (auto& s : segments)
    if (auto it = target.find(s.speaker_id); it != target.end()) s.speaker_id = it->second;
}

// Lets a segment run on over a short silence until just before the next one, whoever speaks next,
// so that words in the pause find an overlapping speaker. Returns a sorted copy.
std::vector<SpeakerSegment> fill_segment_gaps(const std::vector<SpeakerSegment>& segments) {
  if (segments.empty()) return {};
  auto out = segments;
  sort_by_start(out);
  float before = 0;
  for (const auto& s : out) before += s.end - s.start;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    const float gap = out[i + 1].start - out[i].end;
    // A segment ending at 3.0 before one starting at 4.0 now ends at 3.99; a gap of 1.5 s or more
    // stays open.
    if (gap > 0 && gap < 1.5F) out[i].end = out[i + 1].start - 0.01F;
  }
  float after = 0;
  for (const auto& s : out) after += s.end - s.start;
  if (before < after) core::log_info(kAlignmentLog, "[DIARIZATION] Gap filling: extended coverage by {:.2f}s", after - before);
  return out;
}

// Estimates how much later the words are than the segments, in seconds. Speech onsets in the
// segments are paired with the first word near each, and the median difference is the result.
// Positive means the words are late, so callers subtract it; zero is returned when there is
// nothing to compare.
float estimate_timing_offset(const std::vector<WordSpan>& words, const std::vector<SpeakerSegment>& segments) {
  if (words.empty() || segments.empty()) return 0;
  auto sorted = segments;
  sort_by_start(sorted);
  // Only the first segment and those after at least 2 s of silence serve as onsets, since a word
  // can be paired with a start clearly only where no speech comes just before it.
  std::vector<float> onsets{sorted.front().start};
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i].start - sorted[i - 1].end >= 2.0F) onsets.push_back(sorted[i].start);
  std::vector<float> offsets;
  for (float p : onsets) {
    // Takes the first match in list order, so the words must be in time order. With the check
    // below, accepted offsets run from -0.5 up to, but not including, 2.0.
    const auto it = std::find_if(words.begin(), words.end(), [&](const WordSpan& w) { return w.start >= p - 0.5F; });
    if (it != words.end() && std::fabs(it->start - p) < 2.0F) offsets.push_back(it->start - p);
  }
  if (offsets.empty()) return 0;
  std::sort(offsets.begin(), offsets.end(), [](float a, float b) { return total_order_key(a) < total_order_key(b); });
  // The upper middle for an even count: onsets at 0.0 and 12.0 with words at 0.4 and 12.6 give
  // offsets 0.4 and 0.6, and the result is 0.6. A median keeps one bad pairing among several from
  // shifting all words.
  const float median = offsets[offsets.size() / 2];
  core::log_info(kAlignmentLog, "[DIARIZATION] Timing offset estimation: {} onset points, offsets=[{}], median={:.3f}s",
                 onsets.size(), fmt::join(offsets, ", "), median);
  return median;
}

// Sums time and segments per speaker, listed by id, and counts speaker changes between segments
// that follow each other by start time.
SpeakerStats compute_speaker_stats(const std::vector<SpeakerSegment>& segments) {
  SpeakerStats out;
  std::map<std::uint64_t, records::SpeakerStat> stats;
  for (const auto& s : segments) {
    auto& st = stats[s.speaker_id];
    st.speaker_id = s.speaker_id;
    st.total_time_sec += s.end - s.start;
    ++st.segment_count;
  }
  for (auto& [id, st] : stats) out.stats.push_back(st);
  auto sorted = segments;
  sort_by_start(sorted);
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> transitions;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const auto a = sorted[i - 1].speaker_id;
    const auto b = sorted[i].speaker_id;
    // The pair is stored smaller id first, so both directions share one count: the order 1, 2, 1
    // gives {1, 2} a count of 2.
    if (a != b) ++transitions[{std::min(a, b), std::max(a, b)}];
  }
  for (const auto& [pair, count] : transitions) out.transitions.push_back({pair.first, pair.second, count});
  return out;
}

namespace {

// A run of words, as indices into the input list, with the time window it is compared on. Used for
// sentences and for the clauses within them.
struct Span {
  std::vector<std::size_t> words;
  float start = 0;
  float end = 0;
};

// Summed overlap per speaker with [s, e], in speaker order.
std::map<std::uint64_t, float> overlaps(const std::vector<SpeakerSegment>& segments, float s, float e) {
  std::map<std::uint64_t, float> sums;
  for (const auto& seg : segments) {
    const float ov = std::min(seg.end, e) - std::max(seg.start, s);
    // Segments that merely touch the window add no entry, so an empty map means that nobody
    // overlaps it, and callers test for that.
    if (ov > 0) sums[seg.speaker_id] += ov;
  }
  return sums;
}

// The speaker with the largest sum (the smaller id on equal sums).
std::uint64_t strongest(const std::map<std::uint64_t, float>& sums) {
  // The map must not be empty, as its first entry is dereferenced; callers check beforehand.
  auto best = sums.begin();
  for (auto it = sums.begin(); it != sums.end(); ++it)
    if (it->second > best->second) best = it;
  return best->first;
}

// Measures from the middle of the window to the nearer edge of each segment; the first in list
// order wins a tie. For 4.0–4.6 the middle is 4.3, so a segment ending at 4.0 beats one starting
// at 5.0. The list must not be empty.
std::uint64_t nearest_speaker(const std::vector<SpeakerSegment>& segments, float s, float e) {
  const float m = (s + e) * 0.5F;
  std::size_t best = 0;
  float best_distance = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const float d = std::min(std::fabs(segments[i].start - m), std::fabs(segments[i].end - m));
    if (i == 0 || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return segments[best].speaker_id;
}

std::string details_of(const std::map<std::uint64_t, float>& sums) {
  std::vector<std::string> parts;
  for (const auto& [id, v] : sums) parts.push_back(fmt::format("spk{}={:.3f}s", id, v));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// An ellipsis does not close a sentence, so "Well..." stays together with the words after it.
bool closes_sentence(std::string_view text) {
  const auto t = core::ascii_trim(text);
  if (t.empty()) return false;
  const char last = t.back();
  if (last != '.' && last != '!' && last != '?') return false;
  return !ends_with(t, "...");
}

// The untrimmed text is tested too, because a word that is just " -" loses its leading space in
// trimming. The dash is matched as a string, being several bytes in UTF-8.
bool closes_clause(std::string_view text) {
  const auto t = core::ascii_trim(text);
  return ends_with(t, ",") || ends_with(t, ";") || ends_with(t, "—") || ends_with(text, " -") || ends_with(t, " -");
}

}  // namespace

// Gives whole sentences to the speaker who overlaps them most. Sentences are cut at closing
// punctuation; one that two speakers share almost evenly is split into clauses that are decided
// separately; one that no segment overlaps goes to the nearest speaker. Each word's reason records
// which way was taken.
SentenceAlignment align_sentences_to_segments(const std::vector<WordSpan>& words,
                                              const std::vector<SpeakerSegment>& segments) {
  SentenceAlignment out;
  const float offset = estimate_timing_offset(words, segments);
  // Offsets up to 0.05 s are not applied, but are still reported.
  const bool apply = std::fabs(offset) > 0.05F;
  if (apply)
    core::log_info(kAlignmentLog, "[DIARIZATION] Sentence alignment: applying timing correction of {:.3f}s to {} words", -offset,
                   words.size());
  std::vector<float> t(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) t[i] = apply ? words[i].start - offset : words[i].start;
  // Words have no end time, so one lasts until the next begins; the last word of the list is given
  // 0.3 s.
  const auto end_after = [&](std::size_t last) { return last + 1 < words.size() ? t[last + 1] : t[last] + 0.3F; };

  std::vector<Span> sentences;
  Span current;
  for (std::size_t i = 0; i < words.size(); ++i) {
    current.words.push_back(i);
    if (closes_sentence(words[i].text)) {
      current.start = t[current.words.front()];
      current.end = end_after(i);
      sentences.push_back(std::move(current));
      current = {};
    }
  }
  // Text without closing punctuation at the end still forms a sentence, otherwise its words would
  // stay without a speaker.
  if (!current.words.empty()) {
    current.start = t[current.words.front()];
    current.end = t[current.words.back()] + 0.3F;
    sentences.push_back(std::move(current));
  }
  core::log_info(kAlignmentLog, "[DIARIZATION] Sentence alignment: {} words → {} sentences", words.size(), sentences.size());

  out.words.reserve(words.size());
  // One entry per input word in input order, because give() below writes by word index. The start
  // is the uncorrected one.
  for (const auto& w : words) out.words.push_back({w.text, w.start, std::nullopt, std::string(records::reason::kNone), {}});

  std::uint64_t sentence_overlap = 0;
  std::uint64_t clause_overlap = 0;
  std::uint64_t nearest = 0;
  auto& report = out.report;

  const auto give = [&](const std::vector<std::size_t>& idx, std::optional<std::uint64_t> speaker,
                        std::string_view reason, const std::optional<std::string>& details) {
    for (auto i : idx) {
      out.words[i].speaker = speaker;
      out.words[i].reason = std::string(reason);
      out.words[i].overlap_details = details;
    }
  };

  for (const auto& sentence : sentences) {
    // Must come before the nearest-speaker search, which needs at least one segment. The words
    // keep no speaker, yet are listed and counted as nearest fallbacks.
    if (segments.empty()) {
      give(sentence.words, std::nullopt, records::reason::kSentenceNearest, std::nullopt);
      for (auto i : sentence.words) report.nearest_fallback_words.push_back({words[i].text, words[i].start, std::nullopt});
      nearest += sentence.words.size();
      continue;
    }
    const auto sums = overlaps(segments, sentence.start, sentence.end);
    if (sums.empty()) {
      const auto speaker = nearest_speaker(segments, sentence.start, sentence.end);
      give(sentence.words, speaker, records::reason::kSentenceNearest, std::nullopt);
      for (auto i : sentence.words) report.nearest_fallback_words.push_back({words[i].text, words[i].start, speaker});
      nearest += sentence.words.size();
      continue;
    }
    // Sentences of one or two words are not split, however close the speakers are.
    if (sums.size() >= 2 && sentence.words.size() >= 3) {
      std::vector<float> values;
      for (const auto& [id, v] : sums) values.push_back(v);
      std::sort(values.begin(), values.end(), std::greater<>());
      // With 1.2 s against 1.0 s the ratio is 1.2 and the sentence is contested; with 1.5 s
      // against 1.0 s the longer overlap decides at once.
      const bool contested = values[1] > 0 && values[0] / values[1] < 1.3F;
      if (contested) {
        std::vector<Span> clauses;
        Span clause;
        for (std::size_t k = 0; k < sentence.words.size(); ++k) {
          const auto w = sentence.words[k];
          // A jump of more than 0.5 s between word starts ends the clause before this word. Its
          // window stops 0.3 s after its last word, so that speech during the pause does not count
          // for it.
          if (!clause.words.empty() && t[w] - t[clause.words.back()] > 0.5F) {
            clause.start = t[clause.words.front()];
            clause.end = t[clause.words.back()] + 0.3F;
            clauses.push_back(std::move(clause));
            clause = {};
          }
          clause.words.push_back(w);
          if (clause.words.size() >= 2 && closes_clause(words[w].text)) {
            clause.start = t[clause.words.front()];
            clause.end = end_after(w);
            clauses.push_back(std::move(clause));
            clause = {};
          }
        }
        if (!clause.words.empty()) {
          clause.start = t[clause.words.front()];
          clause.end = end_after(clause.words.back());
          clauses.push_back(std::move(clause));
        }
        // A single clause would only repeat the sentence's own result, so control falls through to
        // the sentence decision below.
        if (clauses.size() >= 2) {
          for (const auto& c : clauses) {
            const auto csums = overlaps(segments, c.start, c.end);
            // A clause may lie in a silence even though its sentence overlaps segments, hence the
            // second nearest-speaker path. It is still recorded as a clause overlap.
            const auto speaker = csums.empty() ? nearest_speaker(segments, c.start, c.end) : strongest(csums);
            std::optional<std::string> details;
            if (csums.size() >= 2) details = details_of(csums);
            give(c.words, speaker, records::reason::kClauseOverlap, details);
            clause_overlap += c.words.size();
          }
          continue;
        }
      }
    }
    const auto speaker = strongest(sums);
    std::optional<std::string> details;
    if (sums.size() >= 2) {
      details = details_of(sums);
      // One report entry stands for the whole sentence, with the original time of its first word,
      // instead of one entry per word.
      records::OverlapWord ow;
      ow.word = fmt::format("[sentence: {} words]", sentence.words.size());
      ow.time = words[sentence.words.front()].start;
      for (const auto& [id, v] : sums) ow.overlaps.emplace_back(id, v);
      ow.assigned_speaker = speaker;
      report.multi_overlap_words.push_back(std::move(ow));
    }
    give(sentence.words, speaker, records::reason::kSentenceOverlap, details);
    sentence_overlap += sentence.words.size();
  }

  auto stats = compute_speaker_stats(segments);
  report.speaker_stats = std::move(stats.stats);
  report.speaker_transitions = std::move(stats.transitions);
  report.total_words = words.size();
  for (const auto& w : out.words) (w.speaker ? report.words_with_overlap : report.words_no_speaker) += 1;
  report.words_nearest_fallback = nearest;
  report.timing_offset_sec = offset;
  out.timing_offset_sec = offset;
  core::log_info(kAlignmentLog, "[DIARIZATION] Sentence alignment result: {} sentence-overlap, {} clause-overlap, {} nearest, {} unassigned",
                 sentence_overlap, clause_overlap, nearest, report.words_no_speaker);
  return out;
}

// Flattens transcript segments into words with start times. Segments without word timestamps have
// their text split at ASCII white space and the words spread evenly over the segment.
std::vector<WordSpan> segment_words(const std::vector<records::TranscriptSegment>& segments) {
  std::vector<WordSpan> out;
  for (const auto& seg : segments) {
    if (!seg.word_timestamps.empty()) {
      for (const auto& [text, start] : seg.word_timestamps) out.push_back({text, static_cast<float>(start)});
      continue;
    }
    std::vector<std::string_view> pieces;
    std::string_view rest = seg.text;
    while (!rest.empty()) {
      const auto begin = rest.find_first_not_of(" \t\r\n");
      if (begin == std::string_view::npos) break;
      rest.remove_prefix(begin);
      // The last piece has no white space after it, so npos is cut down to what remains.
      const auto end = std::min(rest.find_first_of(" \t\r\n"), rest.size());
      pieces.push_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    if (pieces.empty()) continue;
    // Four words from 10 s to 12 s start at 10, 10.5, 11 and 11.5. If the end lies before the
    // start, the span is zero and all words begin at the segment's start.
    const double span = std::max(0.0, seg.end_time - seg.start_time);
    const double step = span / static_cast<double>(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i)
      out.push_back({std::string(pieces[i]), static_cast<float>(seg.start_time + step * static_cast<double>(i))});
  }
  return out;
}

// Labels all text as the local speaker, with no segment matching. A segment without word
// timestamps becomes one entry holding its whole text, not split as segment_words() does.
std::vector<SpeakerWord> words_as_local_mic(const std::vector<records::TranscriptSegment>& local_segments) {
  std::vector<SpeakerWord> out;
  for (const auto& seg : local_segments) {
    if (!seg.word_timestamps.empty()) {
      for (const auto& [word, start] : seg.word_timestamps) {
        const auto text = core::ascii_trim(word);
        if (text.empty()) continue;
        out.push_back({std::string(text), static_cast<float>(start), records::kLocalSpeaker,
                       std::string(records::reason::kLocalMic), std::nullopt});
      }
    } else if (const auto text = core::ascii_trim(seg.text); !text.empty()) {
      out.push_back({std::string(text), static_cast<float>(seg.start_time), records::kLocalSpeaker,
                     std::string(records::reason::kLocalMicFallback), std::nullopt});
    }
  }
  return out;
}

}  // namespace kelvra::diarization

namespace kelvra::diarization {

namespace {

// Guards strongest(), which needs a non-empty map; no scores means no overlapping speaker.
std::optional<std::uint64_t> best_scoring(const std::map<std::uint64_t, float>& scores) {
  if (scores.empty()) return std::nullopt;
  return strongest(scores);
}

}  // namespace

// Decides each word on its own, from its start to the next word's start. Without an overlap the
// word goes to the nearest segment if allow_nearest is set, and otherwise stays without a speaker.
WordAlignment assign_words_to_segments(const std::vector<WordSpan>& words, const std::vector<SpeakerSegment>& segments,
                                       bool allow_nearest) {
  WordAlignment out;
  auto& report = out.report;
  const float offset = estimate_timing_offset(words, segments);
  const bool corrected = std::fabs(offset) > 0.05F;
  if (corrected)
    core::log_info(kAlignmentLog, "[DIARIZATION] Applying timing correction of {:.3f}s to {} words", -offset,
                   words.size());
  auto working = [&](std::size_t k) { return corrected ? words[k].start - offset : words[k].start; };

  out.words.reserve(words.size());
  for (std::size_t k = 0; k < words.size(); ++k) {
    const float t = working(k);
    const float u = k + 1 < words.size() ? working(k + 1) : t + 0.3F;
    std::map<std::uint64_t, float> scores;
    for (const auto& seg : segments) {
      const float ov = std::min(seg.end, u) - std::max(seg.start, t);
      if (!(ov > 0)) continue;
      // Overlap counts relative to segment length, which favours short interjections: for a word
      // at 1.0–1.3, a segment 0.9–1.4 scores 0.6, while one from 0 to 10 scores 0.03. The 0.01
      // floor prevents division by zero or a negative length.
      const float score = ov / std::max(seg.end - seg.start, 0.01F);
      auto [it, fresh] = scores.try_emplace(seg.speaker_id, score);
      // A speaker's best segment counts, not the sum as in overlaps().
      if (!fresh && score > it->second) it->second = score;
    }
    SpeakerWord word{words[k].text, words[k].start, std::nullopt, {}, std::nullopt};
    if (auto best = best_scoring(scores)) {
      ++report.words_with_overlap;
      word.speaker = best;
      if (scores.size() == 1) {
        word.reason = std::string(records::reason::kOverlap);
      } else {
        word.reason = std::string(records::reason::kMultiOverlap);
        std::vector<std::string> parts;
        records::OverlapWord evidence{words[k].text, words[k].start, {}, best};
        for (const auto& [id, score] : scores) {
          parts.push_back(fmt::format("spk{}={:.3f}", id, score));
          evidence.overlaps.emplace_back(id, score);
        }
        word.overlap_details = fmt::format("{}", fmt::join(parts, ", "));
        report.multi_overlap_words.push_back(std::move(evidence));
      }
    } else if (allow_nearest && !segments.empty()) {
      ++report.words_nearest_fallback;
      std::size_t nearest = 0;
      float nearest_distance = 0;
      for (std::size_t i = 0; i < segments.size(); ++i) {
        // Measured from the word's start, unlike nearest_speaker(), which uses the middle of the
        // window.
        const float d = std::min(std::fabs(segments[i].start - t), std::fabs(segments[i].end - t));
        if (i == 0 || d < nearest_distance) {
          nearest = i;
          nearest_distance = d;
        }
      }
      word.speaker = segments[nearest].speaker_id;
      word.reason = std::string(records::reason::kNearest);
      report.nearest_fallback_words.push_back({words[k].text, words[k].start, word.speaker});
    } else {
      ++report.words_no_speaker;
      word.reason = std::string(records::reason::kNone);
    }
    out.words.push_back(std::move(word));
  }

  auto stats = compute_speaker_stats(segments);
  report.speaker_stats = std::move(stats.stats);
  report.speaker_transitions = std::move(stats.transitions);
  report.total_words = words.size();
  report.timing_offset_sec = offset;
  out.timing_offset_sec = offset;
  core::log_info(kAlignmentLog, "[DIARIZATION] Alignment: {} overlap, {} nearest-fallback, {} no-speaker",
                 report.words_with_overlap, report.words_nearest_fallback, report.words_no_speaker);
  return out;
}

namespace {

// Only these words may be changed by smoothing. Both reasons come from assign_words_to_segments();
// a word with one clear overlap is never moved.
bool uncertain(const SpeakerWord& w) {
  return w.reason == records::reason::kNearest || w.reason == records::reason::kMultiOverlap;
}

// Differs from closes_sentence(): an ellipsis counts as an end, and the last byte is tested
// without trimming.
bool ends_sentence(std::string_view text) {
  if (text.empty()) return false;
  const char last = text.back();
  return last == '.' || last == '!' || last == '?';
}

// The case of the text's first character: ASCII letters by their range, other characters by
// their Unicode property.
enum class Case { upper, lower, other };

// The C library's character classes of the UTF-8 locale, whatever locale the process runs in
// (the Windows library classifies wide characters by Unicode in every locale).
Case unicode_case(char32_t cp) {
#if defined(_WIN32)
  // wint_t has 16 bits here, so a larger code point would be truncated to a different character.
  if (cp > 0xFFFF) return Case::other;
  const auto wc = static_cast<wint_t>(cp);
  if (std::iswupper(wc)) return Case::upper;
  if (std::iswlower(wc)) return Case::lower;
  return Case::other;
#else
  // Created once and kept for the life of the process. If the system lacks this locale, the
  // process's own one decides below.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  const auto wc = static_cast<wint_t>(cp);
  if (utf8 != static_cast<locale_t>(nullptr)) {
    if (iswupper_l(wc, utf8)) return Case::upper;
    if (iswlower_l(wc, utf8)) return Case::lower;
    return Case::other;
  }
  if (std::iswupper(wc)) return Case::upper;
  if (std::iswlower(wc)) return Case::lower;
  return Case::other;
#endif
}

// Digits, quotes and letters without case give `other`, which smoothing takes neither as a
// sentence start nor as proof of a continuation.
Case first_case(std::string_view text) {
  if (text.empty()) return Case::other;
  const auto c = static_cast<unsigned char>(text.front());
  if (c < 0x80) {
    if (c >= 'A' && c <= 'Z') return Case::upper;
    if (c >= 'a' && c <= 'z') return Case::lower;
    return Case::other;
  }
  const auto seq = core::utf8_sequence_at(text, 0);
  if (!seq.valid) return Case::other;
  return unicode_case(seq.code_point);
}

std::string spk(const std::optional<std::uint64_t>& speaker) {
  return speaker ? fmt::format("spkSome({})", *speaker) : std::string("spkNone");
}

}  // namespace

// Moves uncertain words to a neighbour's speaker in three passes, whose order matters: sentence
// starts go forward, continuations go back, then single words between two of the same speaker are
// absorbed. A moved word gets a new reason that uncertain() does not look for, so later passes
// leave it alone.
void smooth_speaker_flips(std::vector<SpeakerWord>& words) {
  std::size_t sandwiches = 0;
  std::size_t sentence_moves = 0;
  const std::size_t n = words.size();
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const auto& a = words[i - 1];
    auto& b = words[i];
    const auto& c = words[i + 1];
    // After "done." by speaker 0, an uncertain "Yes" also given to 0 moves to speaker 1 if the
    // next word is 1's: a capital after a sentence end suggests that the new speaker has begun.
    if (uncertain(b) && !a.text.empty() && ends_sentence(a.text) && first_case(b.text) == Case::upper &&
        b.speaker == a.speaker && c.speaker != a.speaker) {
      b.overlap_details = fmt::format("starts new sentence, moved from {} to next speaker {}", spk(b.speaker), spk(c.speaker));
      b.speaker = c.speaker;
      b.reason = std::string(records::reason::kSentenceStartForward);
      ++sentence_moves;
    }
  }
  for (std::size_t i = 1; i < n; ++i) {
    const auto& a = words[i - 1];
    auto& b = words[i];
    const bool continues = a.text.empty() || !ends_sentence(a.text) || first_case(b.text) == Case::lower;
    // Running left to right, the previous word is already settled, so a whole run of uncertain
    // words takes the speaker of the word before it.
    if (uncertain(b) && continues && b.speaker != a.speaker) {
      b.overlap_details =
          fmt::format("continues sentence, moved from {} to previous speaker {}", spk(b.speaker), spk(a.speaker));
      b.speaker = a.speaker;
      b.reason = std::string(records::reason::kSentenceContinueBackward);
      ++sentence_moves;
    }
  }
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const auto& a = words[i - 1];
    auto& b = words[i];
    const auto& c = words[i + 1];
    // After the pass above, uncertain words that still differ from the word before them follow a
    // sentence end and do not start in lower case; here agreement of both neighbours is enough to
    // move them.
    if (a.speaker == c.speaker && b.speaker != a.speaker && uncertain(b)) {
      b.overlap_details = fmt::format("was {}, neighbors are {}", spk(b.speaker), spk(a.speaker));
      b.speaker = a.speaker;
      b.reason = std::string(records::reason::kSmoothed);
      ++sandwiches;
    }
  }
  if (sandwiches > 0 || sentence_moves > 0)
    core::log_info(kAlignmentLog, "[DIARIZATION] Smoothed {} sandwich flips, {} sentence-based adjustments", sandwiches,
                   sentence_moves);
}

}  // namespace kelvra::diarization
