#pragma once
// pocketsphinx is opened when the first model is loaded, not linked: with sphinxbase and the
// BLAS, LAPACK and Fortran run-time libraries it brings, its loading and symbol binding would
// be paid by every start, before the main page is shown, though nothing is recognised then.

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/mmio.h>

#include <string>

#include "platform/library_calls.hpp"

// The dictionary, its phone mapping and the acoustic model's definition are reference-counted
// objects of the library that its public header does not name; these are the library's own
// calls for their counts, for freeing the acoustic model's Gaussians, and the two calls of the
// phonetically tied mixture model by which a decoder's mixture model is known to be one.
extern "C" {
struct dict_s;
struct dict2pid_s;
struct bin_mdef_s;
struct gauden_s;
struct ps_mgau_s;
dict_s* dict_retain(dict_s* d);
int dict_free(dict_s* d);
dict2pid_s* dict2pid_retain(dict2pid_s* d2p);
int dict2pid_free(dict2pid_s* d2p);
bin_mdef_s* bin_mdef_retain(bin_mdef_s* m);
int bin_mdef_free(bin_mdef_s* m);
void gauden_free(gauden_s* g);
int32 ptm_mgau_frame_eval(ps_mgau_s* s, int16* senone_scores, uint8* senone_active, int32 n_senone_active,
                          mfcc_t** featbuf, int32 frame, int32 compallsen);
void ptm_mgau_free(ps_mgau_s* s);
}

// The calls the engine makes, found in pocketsphinx and sphinxbase by name. The header's
// cmd_ln_int32_r and cmd_ln_float32_r are macros over cmd_ln_int_r and cmd_ln_float_r.
#define KELVRA_POCKETSPHINX_CALLS(X) \
  X(bin_mdef_free) \
  X(bin_mdef_retain) \
  X(cmd_ln_float_r) \
  X(cmd_ln_free_r) \
  X(cmd_ln_int_r) \
  X(cmd_ln_parse_r) \
  X(cmn_live_set) \
  X(dict2pid_free) \
  X(dict2pid_retain) \
  X(dict_free) \
  X(dict_retain) \
  X(err_set_logfp) \
  X(gauden_free) \
  X(logmath_free) \
  X(logmath_init) \
  X(mmio_file_ptr) \
  X(ngram_model_free) \
  X(ngram_model_get_counts) \
  X(ngram_model_read) \
  X(ngram_model_retain) \
  X(ngram_word) \
  X(ps_args) \
  X(ps_end_utt) \
  X(ps_free) \
  X(ps_get_config) \
  X(ps_get_fe) \
  X(ps_get_feat) \
  X(ps_get_in_speech) \
  X(ps_get_lm) \
  X(ps_get_logmath) \
  X(ps_init) \
  X(ps_process_raw) \
  X(ps_seg_frames) \
  X(ps_seg_iter) \
  X(ps_seg_next) \
  X(ps_seg_word) \
  X(ps_set_lm) \
  X(ps_set_search) \
  X(ps_start_stream) \
  X(ps_start_utt) \
  X(ptm_mgau_frame_eval) \
  X(ptm_mgau_free)

namespace kelvra::speech_engine {

struct PocketsphinxCalls : platform::LibraryCalls {
  KELVRA_POCKETSPHINX_CALLS(KELVRA_LIBRARY_CALL_SLOT)
};

// The table, opened on the first call. Its calls may be made only once its unavailable()
// ("pocketsphinx could not be opened: <why>") is empty; pocketsphinx_load_lock asks it first.
const PocketsphinxCalls& sphinx();

}  // namespace kelvra::speech_engine
